// The one compiled copy of Boost.Asio's implementation; every other file sees only its
// declarations (BOOST_ASIO_SEPARATE_COMPILATION), which keeps each compile short.

#include <boost/asio/impl/src.hpp>
