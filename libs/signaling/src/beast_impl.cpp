// Beast's and Asio-SSL's separately compiled implementations: one translation unit each program.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
