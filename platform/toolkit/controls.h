#pragma once
// The toolkit's components: the base of every object a handler is told about (TObject), a window
// of the toolkit (TWinControl), the form built from its window description, and its push button.
//
// A form is made from the description resource of its name (the TFORM1 text, resources/*.dfm):
// the form's own properties (Caption, ClientWidth, ClientHeight, BorderIcons, Font, Position,
// Color, Scaled ...) and one child object a control (TButton: Left, Top, Width, Height, Caption,
// TabOrder; TOpenDialog, a component without a window). A class derived from TForm finds its
// controls by name with Component<T>(name).
//
// On the Qt edition these are Qt classes (TObject is QObject, TWinControl is QWidget, the form a
// QWidget, the button a QPushButton), so that Qt's tests and tools see them as they are; on the
// Win32 edition they are classes over window handles (platform/toolkit/win32/controls.h). Code
// shared by both editions uses only the members declared for both below.

#include "platform/core/string.h"

#include <functional>

#if defined(PROJECT1_TOOLKIT_QT)
#include "platform/toolkit/qt/controls.h"
#else
#include "platform/toolkit/win32/controls.h"
#endif

// Members both editions have:
//
//   namespace toolkit {
//   using TNotifyEvent = std::function<void(TObject* Sender)>;
//
//   class TButton : public TWinControl {   // made by its form, named as described
//       core::String Caption() const;
//       TNotifyEvent OnClick;      // run on a click, by mouse, Space or Enter; guarded, so that
//                                  // an error goes to the application's HandleException
//       void SetFocus();
//   };
//
//   class TForm : public TWinControl {
//       // resourceName: the description, e.g. "TFORM1". The native window is made at once,
//       // hidden.
//       explicit TForm(const char* resourceName);
//       template <class T> T* Component(const char* name) const; // the control of that name
//       core::String Caption() const;
//       void Update();  // paints what is invalid now, synchronously
//       void Show();    // shows the form (the application centres its main form first)
//   };
//   }
