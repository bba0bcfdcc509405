// Asio and Beast are used header-only but compiled once, here, so that the
// other translation units include only their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
