#pragma once
// The shape of well-formed UTF-8, once for the decoder and for the line
// screen that follows a stream across reads.

namespace qel {

// What a lead byte says of its character: the continuation bytes that
// follow it (0: not a lead byte) and the range the first of them must lie
// in, so that no overlong form, no surrogate and nothing past U+10FFFF is
// well-formed. The others lie in 0x80..0xBF.
struct Utf8Lead {
    int following = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

constexpr Utf8Lead Utf8LeadOf(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF) return {1};
    if (lead == 0xE0) return {2, 0xA0};
    if (lead == 0xED) return {2, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {2};
    if (lead == 0xF0) return {3, 0x90};
    if (lead == 0xF4) return {3, 0x80, 0x8F};
    if (lead >= 0xF1 && lead <= 0xF3) return {3};
    return {};
}

}  // namespace qel
