// Heartbeat: while the desktop user is signed in, tells the server at the interval it asks for
// that this computer is alive and what it can do; re-registers once when the server answers
// that this computer was revoked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/value.h"
#include "rt/cancel.h"
#include "rt/clock.h"

namespace zorvick {
class Zorvick;
class ZvError;
}  // namespace zorvick

namespace devices {

class Devices;

class Heartbeat : public std::enable_shared_from_this<Heartbeat> {
 public:
  // Not running until start(). The clock times the waits between beats.
  static std::shared_ptr<Heartbeat> create(std::shared_ptr<zorvick::Zorvick> zorvick,
                                           std::shared_ptr<Devices> devices, std::string platform,
                                           std::string client_version,
                                           std::shared_ptr<rt::Clock> clock = rt::system_clock());

  // Starts the task unless one is running; concurrent calls start one task.
  void start();
  // Cancels the running task, abandoning a request in flight. Nothing when none runs.
  void stop();
  // True while a started task has not been stopped and has not stopped itself.
  bool running() const;

  // The body of POST "/machine/v1/heartbeat".
  json::Value body() const;

 private:
  Heartbeat(std::shared_ptr<zorvick::Zorvick> zorvick, std::shared_ptr<Devices> devices, std::string platform,
            std::string client_version, std::shared_ptr<rt::Clock> clock);

  static boost::asio::awaitable<void> run(std::weak_ptr<Heartbeat> weak, rt::CancelToken token);

  std::shared_ptr<zorvick::Zorvick> zorvick_;
  std::shared_ptr<Devices> devices_;
  std::string platform_;
  std::string client_version_;
  std::shared_ptr<rt::Clock> clock_;

  mutable std::mutex task_m_;
  std::optional<rt::CancelToken> task_;
};

}  // namespace devices

namespace heartbeat {

// The short log text of a failed beat: "SIGNED_OUT"; "{status} {code}" for a refusal; else the
// error's text cut to 80 characters.
std::string error_text(const zorvick::ZvError& e);

}  // namespace heartbeat
