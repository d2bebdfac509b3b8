// The one compiled copy of Boost.Asio's, Asio SSL's and Boost.Beast's implementation; every
// other file sees only their declarations (the *_SEPARATE_COMPILATION settings), which keeps
// each compile short. It lives in the base library because tests and fixtures use Beast too.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
