// The one compiled copy of Boost.Beast's and Asio SSL's implementation; every other file sees
// only their declarations (BOOST_BEAST_SEPARATE_COMPILATION), which keeps each compile short.

#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
