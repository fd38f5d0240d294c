// Qel_Command: the operator console of the relay service.

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <exception>

#include "console/qt/Qel_CommandConsole.h"

namespace {

// Printed as it stands when --help or -h is given; every other option is left for QApplication to
// parse.
constexpr const char* kHelp = R"(usage: Qel_Command [Qt options]

The operator console of the Qel Corvane relay service. It connects to the
service's command port (localhost:45000), shows the service, its input, its
output and its servers as lamps, and lets the operator change the settings,
look for feed servers, and start and stop the service with systemctl. It
stores nothing; right-click the window for its menu.

Options: Qt's own (-platform, -style, -display...); --help shows this text.

Environment:
  QEL_SERVICE_CONTROL  replaces the "systemctl" of "systemctl start QelCorvane"
                       and "systemctl stop QelCorvane" (split on blanks, for
                       instance "pkexec systemctl")
  QEL_CODEPAGE         code page of the service's command protocol: 1252
                       (default) or 65001
)";

}  // namespace

int main(int argc, char* argv[])
{
    // Before QApplication, which needs a display.
    for (int i = 1; i < argc; ++i) {
        // Only an exact --help or -h counts, and the first one found prints the text and exits
        // with 0. Because this runs before QApplication, help works without a display.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
    }
    QApplication application(argc, argv);
    // The application name is set before the console window is built.
    QApplication::setApplicationName("Corvane");
    // Any std::exception thrown while the console is built or while the event loop runs ends the
    // program, with the message on stderr and exit code 1.
    try {
        TfrmQelCommandConsole frmQelCommandConsole;
        frmQelCommandConsole.show();
        return QApplication::exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Qel_Command: %s\n", error.what());
        return 1;
    }
}
