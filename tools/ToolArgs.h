#pragma once
// Command-line reading shared by the simulators: "--name value" or "--name=value",
// with errors that name the option, so an operator sees at once what was wrong.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::tools {

// A mistake on the command line; the tool prints it with its usage hint and exits 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Walks the arguments one option at a time.
class ArgReader {
public:
    ArgReader(int argc, char** argv);

    // Moves to the next option; false when none is left. Throws UsageError for
    // an argument that is not an option.
    bool Next();
    // The current option's name, for example "--port".
    const std::string& Option() const { return option_; }
    // The current option's value (the next argument, or the text after "=").
    std::string Value();
    // The value as a number from min to max.
    double Number(double min, double max);
    std::uint64_t Count(std::uint64_t min, std::uint64_t max);
    // Throws UsageError when a value was given to an option that takes none.
    void NoValue() const;

private:
    int argc_;
    char** argv_;
    int next_ = 1;
    std::string option_;
    std::string inlineValue_;
    bool hasInlineValue_ = false;
};

// A port number 0..65535 (0 lets the system pick a free port).
std::uint16_t PortValue(ArgReader& args);

// "0.0.0.0", "127.0.0.1", "::1"...; "localhost" stands for 127.0.0.1.
std::string BindValue(ArgReader& args);

// Reads --help, --bind or --port, the options every simulator takes. A tool
// hands it each option that is not its own; any other is an unknown option.
void ReadCommonOption(ArgReader& args, bool& help, std::string& bindAddress, std::uint16_t& port);

}  // namespace qel::tools
