/*
 * Asks logind over the system bus for an inhibitor and holds it as a descriptor in fd_. Take makes
 * the call and keeps a duplicate of the descriptor in the reply; Drop or the destructor closes it,
 * which ends the inhibitor. A failure at any step is only traced, and the caller is not told.
 */
#include "platform/linux/logind_inhibitor.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "diag/trace.h"

namespace {
struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// A logind that does not answer must not hold up the erase for long.
constexpr uint64_t kCallTimeoutUs = 2'000'000;

void TraceNoInhibitor(const std::string& why) {
  const std::string line = "no inhibitor of sleep and shutdown (" + why +
                           "): the update goes on without it\n";
  TraceRaw(Utf8ToUtf16(line));
}
}  // namespace

LogindInhibitor::LogindInhibitor(std::string who) : who_(std::move(who)) {}

LogindInhibitor::~LogindInhibitor() {
  if (fd_ >= 0) ::close(fd_);
}

// Expects no descriptor to be held yet, as fd_ is simply overwritten.
void LogindInhibitor::Take() {
  sd_bus* raw_bus = nullptr;
  int r = sd_bus_open_system(&raw_bus);
  Bus bus(raw_bus);
  if (r < 0) {
    TraceNoInhibitor(std::string("no system bus: ") + std::strerror(-r));
    return;
  }
  sd_bus_message* raw_call = nullptr;
  r = sd_bus_message_new_method_call(bus.get(), &raw_call, "org.freedesktop.login1",
                                     "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit");
  Message call(raw_call);
  // From here each step runs only if the one before succeeded, so the first failure's code reaches
  // the single check below.
  if (r >= 0) {
    r = sd_bus_message_append(call.get(), "ssss", kInhibitWhat, who_.c_str(), kInhibitWhy,
                              "block");
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw_reply = nullptr;
  if (r >= 0) r = sd_bus_call(bus.get(), call.get(), kCallTimeoutUs, &error, &raw_reply);
  Message reply(raw_reply);
  int fd = -1;
  if (r >= 0) r = sd_bus_message_read(reply.get(), "h", &fd);
  if (r < 0) {
    // The bus error's own text says more than the code: its message, else its name, and the errno
    // text only when no bus error was set.
    TraceNoInhibitor(sd_bus_error_is_set(&error) ? std::string(error.message != nullptr
                                                                   ? error.message
                                                                   : error.name)
                                                 : std::string(std::strerror(-r)));
    sd_bus_error_free(&error);
    return;
  }
  sd_bus_error_free(&error);
  // The reply owns its descriptor: a copy of our own is kept, closed on
  // exec so that no program started meanwhile holds the machine up.
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0) TraceNoInhibitor(std::string("cannot keep its descriptor: ") + std::strerror(errno));
}

void LogindInhibitor::Drop() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Makes a second Drop, or the destructor, leave alone a number that may by then belong to
  // another file.
  fd_ = -1;
}
