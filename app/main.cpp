// Project1: the program entry.
#include "app/unit1.h"
#include "platform/shell/shell.h"
#include "platform/toolkit/application.h"

int main(int argc, char** argv) {
    // Before any thread starts: the archive engine's time conversions need TZ set.
    shell::PrepareProcess();
    toolkit::TApplication application(argc, argv);
    application.Initialize();
    application.MainFormOnTaskBar = true;
    TForm1* Form1 = nullptr;
    application.CreateForm(Form1);
    application.Run();
    return 0;
}
