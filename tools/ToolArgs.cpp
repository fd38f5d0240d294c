/*
 * Reads long options one at a time from argv, each either "--name=value" or "--name" followed by
 * its value in the next argument. Bad input becomes a UsageError that names the option. Next
 * records the option and any inline value. For each option, Value, Number, Count or NoValue must
 * then be called before the next Next, because a separate value left unread would reach Next as an
 * unexpected argument.
 */
#include "tools/ToolArgs.h"

#include <asio/ip/address.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qel::tools {

namespace {

std::string Show(double value)
{
    char text[32];
    // %g keeps the limits short in messages, e.g. 1e7 prints as 1e+07.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

ArgReader::ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}

bool ArgReader::Next()
{
    if (next_ >= argc_) return false;
    std::string arg = argv_[next_++];
    // Needs "--" plus at least one character, so a bare "--" or "-x" is rejected.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0)
        throw UsageError("unexpected argument '" + arg + "'");
    auto eq = arg.find('=');
    hasInlineValue_ = eq != std::string::npos;
    option_ = arg.substr(0, eq);
    // With "--port=80", option_ is "--port" and inlineValue_ is "80"; "--port=" gives an empty
    // inline value.
    inlineValue_ = hasInlineValue_ ? arg.substr(eq + 1) : std::string();
    return true;
}

std::string ArgReader::Value()
{
    if (hasInlineValue_) {
        // Cleared so that a second Value call takes the next argument instead of repeating this
        // one.
        hasInlineValue_ = false;
        return inlineValue_;
    }
    if (next_ >= argc_) throw UsageError(option_ + " needs a value");
    return argv_[next_++];
}

double ArgReader::Number(double min, double max)
{
    std::string text = Value();
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Empty text, trailing characters as in "5x", inf and nan all fail; strtod itself skips
    // leading spaces.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < min || value > max)
        throw UsageError(option_ + ": '" + text + "' is not a number from " + Show(min) + " to " + Show(max));
    return value;
}

std::uint64_t ArgReader::Count(std::uint64_t min, std::uint64_t max)
{
    std::string text = Value();
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars rejects signs and leading spaces, and it reports a value above 2^64-1 as an error
    // instead of wrapping.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw UsageError(option_ + ": '" + text + "' is not a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max));
    return value;
}

void ArgReader::NoValue() const
{
    if (hasInlineValue_) throw UsageError(option_ + " takes no value");
}

std::uint16_t PortValue(ArgReader& args)
{
    // Count has already limited the value to 65535, so the cast cannot wrap.
    return static_cast<std::uint16_t>(args.Count(0, 65535));
}

std::string BindValue(ArgReader& args)
{
    std::string text = args.Value();
    // Mapped here because make_address parses addresses only and does not resolve names.
    if (text == "localhost") return "127.0.0.1";
    std::error_code ec;
    // Parsed only as a check; the text is returned as it was given.
    asio::ip::make_address(text, ec);
    if (ec) throw UsageError(args.Option() + ": '" + text + "' is not an IP address");
    return text;
}

void ReadCommonOption(ArgReader& args, bool& help, std::string& bindAddress, std::uint16_t& port)
{
    const std::string& option = args.Option();
    if (option == "--help")
        help = true;
    else if (option == "--bind")
        bindAddress = BindValue(args);
    else if (option == "--port")
        port = PortValue(args);
    else
        throw UsageError("unknown option " + option);
}

}  // namespace qel::tools
