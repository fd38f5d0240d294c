// Qel_Corvane: the relay service program.

#include <iostream>
#include <stdexcept>

#include "service/Corvane.h"

int main(int argc, char** argv)
{
    // An unknown QEL_CODEPAGE is a start-up error, never a silent fallback.
    try {
        qel::CodePage::FromEnvironment();
    } catch (const std::invalid_argument& e) {
        qel::svc::LogEvent(std::string("Qel_Corvane cannot start: ") + e.what());
        return 2;
    }
    qel::net::EventLoop loop;
    return qel::svc::RunServiceApplication(argc, argv, loop, [&loop] {
        return std::make_unique<qel::TQelCorvane>(loop, qel::TCorvaneOptions::FromEnvironment());
    });
}
