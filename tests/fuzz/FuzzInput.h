#pragma once
// What every fuzz target shares: a reader that cuts the fuzzer's bytes into
// the pieces a target needs (a short input simply gives empty pieces), and
// the check that stops a run on a broken property. The check throws, so the
// fuzzer records the input as a crash and the corpus replay names it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace qel::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // The next byte; 0 once the input is used up.
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // The next n bytes (at most 4) as a little-endian number.
    std::uint32_t Number(int n)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < n; ++i) value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return value;
    }
    // Up to n of the next bytes.
    std::string Bytes(std::size_t n)
    {
        const std::size_t take = n < size_ - at_ ? n : size_ - at_;
        std::string out(reinterpret_cast<const char*>(data_ + at_), take);
        at_ += take;
        return out;
    }
    std::string Rest() { return Bytes(size_ - at_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

class FuzzCheckFailure : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace qel::fuzz

#define QEL_FUZZ_STR2(x) #x
#define QEL_FUZZ_STR(x) QEL_FUZZ_STR2(x)
#define QEL_FUZZ_CHECK(cond)                                                                              \
    do {                                                                                                  \
        if (!(cond)) throw ::qel::fuzz::FuzzCheckFailure(__FILE__ ":" QEL_FUZZ_STR(__LINE__) ": " #cond); \
    } while (false)
