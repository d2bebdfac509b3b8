// The signed-in user from the server client's token state.

#include "devices/signed_in_user.h"

#include "zorvick/client.h"

namespace devices {

boost::asio::awaitable<std::expected<std::string, zorvick::ZvError>> user_id(zorvick::Zorvick& zv) {
  auto lookup = zv.quovanta_token();
  std::optional<zorvick::StoredToken> token = co_await std::move(lookup);
  if (!token) co_return std::unexpected(zorvick::ZvError::not_signed_in());
  co_return std::move(token->user_id);
}

}  // namespace devices
