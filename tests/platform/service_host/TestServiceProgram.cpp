// A tiny service for the process tests of RunServiceApplication. It reports
// each step of its life on standard output; QEL_TEST_SERVICE=throw makes its
// main sequence fail. With a value "Test Port" in its key it listens there on
// 127.0.0.1 and greets each client with a banner, which shows whether its
// loop runs. With a value "Settings File" its destructor, the final save,
// takes a second and a half and then writes "saved" into that file.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/net/EventLoop.h"
#include "platform/net/WSocket.h"
#include "platform/registry/Registry.h"
#include "platform/service_host/ServiceHost.h"

namespace {

void Say(const char* step)
{
    std::printf("%s\n", step);
    std::fflush(stdout);
}

class TTestService : public qel::svc::TService {
public:
    explicit TTestService(qel::net::EventLoop& loop) : TService("QelTestService", "Qel Test Service", loop) { Say("created"); }
    ~TTestService() override
    {
        try {
            qel::reg::TRegistry registry;
            if (registry.OpenKey(qel::svc::ServiceKey(Name()), false) && registry.ValueExists("Settings File")) {
                const std::string path = registry.ReadString("Settings File");
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                std::ofstream(path + ".new", std::ios::binary) << "saved\n";
                std::filesystem::rename(path + ".new", path);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "final save: %s\n", e.what());
        }
        Say("destroyed");
    }

    void ServiceAfterInstall() override
    {
        qel::reg::TRegistry registry;
        if (registry.OpenKey(qel::svc::ServiceKey(Name()), false)) registry.WriteString("Description", "written after install");
        Say("after install");
    }

    std::string UnitTemplate() const override { return "[Service]\nExecStart=@EXECUTABLE@\nUser=nobody\n"; }

    void ServiceExecute() override
    {
        const char* mode = std::getenv("QEL_TEST_SERVICE");
        if (mode != nullptr && std::string(mode) == "throw") throw std::runtime_error("broken on purpose");
        qel::net::TWSocketServer greeter(Loop(), "Greeter");
        qel::reg::TRegistry registry;
        if (registry.OpenKey(qel::svc::ServiceKey(Name()), false) && registry.ValueExists("Test Port")) {
            greeter.SetAddr("127.0.0.1");
            greeter.SetPort(registry.ReadString("Test Port"));
            greeter.Banner = "hello";
            greeter.Listen();
        }
        Say("running");
        Loop().Run();
        Say(Terminated() ? "terminated" : "loop ended");
    }
};

}  // namespace

int main(int argc, char** argv)
{
    qel::net::EventLoop loop;
    return qel::svc::RunServiceApplication(argc, argv, loop, [&loop] { return std::make_unique<TTestService>(loop); });
}
