#include "platform/qt/qt_logind_inhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QString>

#include "diag/trace.h"

namespace {
// A logind that does not answer must not hold up the erase for long.
constexpr int kCallTimeoutMs = 2000;

void TraceNoInhibitor(const QString& why) {
  TraceRaw((QStringLiteral("no inhibitor of sleep and shutdown (") + why +
            QStringLiteral("): the update goes on without it\n"))
               .toStdU16String());
}
}  // namespace

QtLogindInhibitor::QtLogindInhibitor(std::string who) : who_(std::move(who)) {}

QtLogindInhibitor::~QtLogindInhibitor() = default;

void QtLogindInhibitor::Take() {
  // Called on the update's worker: a connection of its own, not the
  // shared one that belongs to the GUI thread.
  const QString name = QStringLiteral("vantrel-inhibit");
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
  if (!bus.isConnected()) {
    const QString why = bus.lastError().message();
    QDBusConnection::disconnectFromBus(name);
    TraceNoInhibitor(QStringLiteral("no system bus: ") + why);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << QString::fromUtf8(kInhibitWhat) << QString::fromStdString(who_)
       << QString::fromUtf8(kInhibitWhy) << QStringLiteral("block");
  const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  QDBusConnection::disconnectFromBus(name);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    TraceNoInhibitor(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage());
    return;
  }
  // A copy of the descriptor of our own, held until Drop.
  auto held = std::make_unique<QDBusUnixFileDescriptor>(
      reply.arguments().constFirst().value<QDBusUnixFileDescriptor>());
  if (!held->isValid()) {
    TraceNoInhibitor(QStringLiteral("no descriptor in logind's answer"));
    return;
  }
  held_ = std::move(held);
}

void QtLogindInhibitor::Drop() { held_.reset(); }
