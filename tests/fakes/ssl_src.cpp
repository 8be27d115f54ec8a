// Asio's TLS support, compiled once for the fakes (the service itself has no TLS server).
#include <boost/asio/ssl/impl/src.hpp>
