// Qel_Command: the operator console of the relay service.

#include <QApplication>

#include <cstdio>
#include <exception>

#include "console/Qel_CommandConsole.h"

int main(int argc, char* argv[])
{
    // The application object must exist before any widget is built.
    QApplication application(argc, argv);
    QApplication::setApplicationName("Corvane");
    // A std::exception thrown while building or showing the form ends the program with its message
    // on stderr and exit code 1.
    try {
        TfrmQelCommandConsole frmQelCommandConsole;
        frmQelCommandConsole.show();
        return QApplication::exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Qel_Command: %s\n", error.what());
        return 1;
    }
}
