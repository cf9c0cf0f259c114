#include "app/unit1.h"
TForm1::TForm1(QWidget* parent) : QWidget(parent) {}
