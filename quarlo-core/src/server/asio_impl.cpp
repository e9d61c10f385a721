// The one translation unit that compiles Asio and Beast; every other file
// uses their headers only (see BOOST_*_SEPARATE_COMPILATION in the build).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
