// The signed-in user as the current access token names it; device ids and folder paths are
// stored per user, so every registry operation starts here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "zorvick/errors.h"

namespace zorvick {
class Zorvick;
}

namespace devices {

// The user id of the current credentials, or "SIGNED_OUT" when the helper holds none. Sends
// nothing of its own: the token is only looked up (and the desktop asked) as the client does.
boost::asio::awaitable<std::expected<std::string, zorvick::ZvError>> user_id(zorvick::Zorvick& zv);

}  // namespace devices
