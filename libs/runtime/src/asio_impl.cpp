// Asio's separately compiled implementation: one translation unit for the whole program.
#include <boost/asio/impl/src.hpp>
