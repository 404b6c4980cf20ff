#pragma once
// The one way to include Boost.Asio: Boost 1.74's awaitable.hpp uses
// std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
