#pragma once
// A form's window description: the text resource (resources/unit1.dfm, named TFORM1) that says
// what the form and each of its controls hold. Read the same way by both editions; each builds
// its native windows from the result.
//
// The text is the toolkit's description format:
//   object Form1: TForm1
//     Caption = 'Form1'
//     ClientWidth = 334
//     BorderIcons = [biSystemMenu]
//     Font.Name = 'Tahoma'
//     object Button1: TButton
//       Left = 101
//       ...
//     end
//   end
// Values are integers, 'quoted' UTF-8 text (two quotes for one), #nnnn character codes joined
// to quoted text, identifiers (True, clBtnFace) and [sets]. Anything else is an error.

#include "platform/core/string.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace toolkit {

struct ObjectDescription {
    std::string name;      // "Button1"
    std::string className; // "TButton"
    // Property name as written ("Font.Height") to its value as written, text unquoted to UTF-8,
    // a set as "[a,b]".
    std::map<std::string, std::string> properties;
    std::vector<ObjectDescription> children; // in the order written (which is the tab order)

    // The property as an integer, or fallback when absent. Throws std::invalid_argument for a
    // value that is not an integer.
    int Integer(const std::string& property, int fallback) const;
    // The property as text, or fallback when absent.
    core::String Text(const std::string& property, const core::String& fallback = {}) const;
    const ObjectDescription* Child(const std::string& childName) const;
};

// Parses a description; throws std::invalid_argument naming the line for malformed text.
ObjectDescription ParseFormDescription(const std::string& text);

// The description resource of that name ("TFORM1"), as built into the program; throws
// std::runtime_error when the program holds none.
ObjectDescription LoadFormDescription(const char* resourceName);

} // namespace toolkit
