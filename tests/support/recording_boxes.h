#pragma once
// Message boxes that record what would have been shown and return at once, as a user who
// presses OK straight away.

#include "platform/toolkit/message_boxes.h"

#include <QString>
#include <vector>

struct ShownBox {
    QString caption;
    QString text;
    toolkit::BoxIcon icon;
};

class RecordingBoxes : public toolkit::MessageBoxes {
public:
    void Show(QWidget*, const QString& caption, const QString& text,
              toolkit::BoxIcon icon) override {
        shown.push_back({caption, text, icon});
    }
    std::vector<ShownBox> shown;
};
