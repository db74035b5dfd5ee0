#include "platform/linux/uhid_receiver_bridge.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/uhid_device.h"

namespace {
// How often the bridge looks for the hidraw node of a new device: the
// kernel makes it on a work queue of its own, a moment after the create.
constexpr auto kNodePollInterval = std::chrono::milliseconds(10);

std::atomic<unsigned> g_bridges{0};

std::string OwnPort() {
  return "virtual-receiver-" + std::to_string(getpid()) + "-" + std::to_string(++g_bridges);
}
}  // namespace

UhidReceiverBridge::UhidReceiverBridge(ReceiverConfig config, std::string device_name,
                                       std::string port)
    : name_(std::move(device_name)), port_(port.empty() ? OwnPort() : std::move(port)) {
  thread_ = std::thread([this] { Run(); });
  model_ = std::make_unique<ReceiverModel>(std::move(config), *this);
}

UhidReceiverBridge::~UhidReceiverBridge() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  thread_.join();

  // Destroying the device joins its thread, the one that hands output
  // reports to the model: after this, only the model's own scheduler is
  // left, and DeliverInput drops what it sends.
  std::unique_ptr<UhidDevice> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device = std::move(device_);
    node_.clear();
  }
  device.reset();
  model_.reset();
}

void UhidReceiverBridge::DeliverInput(const uint8_t* report, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // While a departure or an appearance is pending, the kernel's device is
  // not the one the model is answering as.
  if (stopping_ || !device_ || !pending_.empty() || n == 0) return;
  if (device_mode_ == ReceiverMode::Boot) {
    // The boot loader's reports carry no ID: the model's leading 0x00 is
    // the host's convention, not a byte on the wire.
    device_->SendInput(report + 1, n - 1);
  } else {
    device_->SendInput(report, n);
  }
}

void UhidReceiverBridge::LeaveBus() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    pending_.push_back(BusChange{false, ReceiverMode::Application});
  }
  work_.notify_all();
}

void UhidReceiverBridge::JoinBus(ReceiverMode mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    pending_.push_back(BusChange{true, mode});
  }
  work_.notify_all();
}

void UhidReceiverBridge::Appear(ReceiverMode mode) {
  const bool app = mode == ReceiverMode::Application;
  auto device = std::make_unique<UhidDevice>();
  auto reports = std::make_shared<std::atomic<uint32_t>>(0);
  // The model lives until every device has been destroyed (see the
  // destructor), so the handler may reach it without a check.
  device->SetOutputHandler([this, reports](const std::vector<uint8_t>& report) {
    reports->fetch_add(1);
    model_->OnOutputReport(report.data(), report.size());
  });
  // Made with mutex_ held: once the kernel has the device, a program may
  // write to it at once, and the model's answer must find it published.
  // The device's thread blocks in DeliverInput until then; nothing here
  // waits for that thread.
  if (!device->Create(name_, kSimReceiverVendorId, app ? kSimAppProductId : kSimBootProductId,
                      app ? ReceiverAppModeDescriptor() : ReceiverBootModeDescriptor(), port_)) {
    error_ = device->Error();
    return;
  }
  device_ = std::move(device);
  reports_ = std::move(reports);
  device_mode_ = mode;
  ++appearances_;
}

void UhidReceiverBridge::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!pending_.empty()) {
      const BusChange change = pending_.front();
      pending_.pop_front();
      // Whatever comes next, the present device goes first: a receiver
      // that restarts leaves the bus before it comes back.
      std::unique_ptr<UhidDevice> old = std::move(device_);
      reports_.reset();
      node_.clear();
      error_.clear();
      if (old) {
        // Not under mutex_: the device's thread may be waiting for it in
        // DeliverInput, and Destroy joins that thread.
        lock.unlock();
        old.reset();
        lock.lock();
      }
      if (change.join && !stopping_) Appear(change.mode);
      changed_.notify_all();
      continue;
    }
    if (device_ && node_.empty()) {
      // Only this thread replaces device_, so it may look at it unlocked.
      UhidDevice* device = device_.get();
      lock.unlock();
      std::string node = device->WaitHidraw(std::chrono::milliseconds(0));
      lock.lock();
      if (!node.empty()) {
        node_ = std::move(node);
        changed_.notify_all();
      } else {
        work_.wait_for(lock, kNodePollInterval);
      }
      continue;
    }
    work_.wait(lock);
  }
}

UhidReceiverBridge::Status UhidReceiverBridge::GetStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Status status;
  status.settled = pending_.empty();
  status.present = device_ != nullptr;
  status.mode = device_mode_;
  status.node = node_;
  status.open = device_ && device_->OpenCount() > 0;
  status.reports = reports_ ? reports_->load() : 0;
  status.appearances = appearances_;
  status.error = error_;
  return status;
}

std::string UhidReceiverBridge::WaitOnBus(ReceiverMode mode,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  std::string node;
  changed_.wait_for(lock, timeout, [&] {
    if (!pending_.empty()) return false;
    if (!error_.empty()) return true;
    if (device_ && device_mode_ == mode && !node_.empty()) node = node_;
    return !node.empty();
  });
  return node;
}

bool UhidReceiverBridge::WaitOffBus(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pending_.empty() && !device_; });
}

std::string UhidReceiverBridge::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}
