// The one translation unit that compiles Asio's implementation. A standard
// header first, so Asio sees the same library features (aligned allocation)
// here as in every file that uses it.
#include <cstddef>

#include <asio/impl/src.hpp>
