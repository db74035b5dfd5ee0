// The commands that only look: info (a firmware file's header) and list
// (the receivers present).
#include <optional>

#include <nlohmann/json.hpp>

#include "app/cli_common.h"
#include "app/receivers.h"
#include "firmware/update_outcome.h"
#include "platform/update_lock.h"
#include "res/messages.h"

// --- info ---------------------------------------------------------------------------------

int RunInfo(const std::string& path, const CliEnvironment& env, bool json) {
  const FileFacts facts = ReadFacts(path);
  const std::string shown = ShownName(path);
  if (!facts.error.empty()) {
    Fail(env, facts.error);
    return kExitFailed;
  }
  const FirmwareImage& image = facts.image;
  if (!image.HasHeader()) {
    Fail(env, TrFormat("%s is too short for a firmware header (%s bytes, a header takes %u)",
                       shown.c_str(), std::to_string(image.FileSize()).c_str(),
                       static_cast<unsigned>(kFirmwareHeaderSize)));
    return kExitFailed;
  }
  const FirmwareHeader& h = image.Header();
  const uint64_t image_bytes = image.ImageBytesInFile();
  const bool supported = SupportedProductCode(h.firmware_type);
  if (json) {
    nlohmann::ordered_json doc;
    doc["file"] = path;
    doc["size"] = image.FileSize();
    doc["version"] = h.version;
    doc["version_text"] = VersionText(h.version);
    doc["beta"] = h.version >> 16;
    doc["type"] = h.firmware_type;
    doc["supported_type"] = supported;
    doc["image_end"] = h.image_end;
    doc["image_bytes"] = image_bytes;
    // The same rules as the update's, before it touches a receiver.
    doc["updatable"] = image.Verdict() == ImageVerdict::Ok;
    PrintTo(env.out, JsonText(doc, 2));
    return kExitOk;
  }
  PrintTo(env.out, TrFormat("file:       %s", shown.c_str()));
  const std::string version = VersionText(h.version & 0xFFFF);
  PrintTo(env.out, (h.version >> 16) != 0
                       ? TrFormat("version:    %s (beta %u)", version.c_str(), h.version >> 16)
                       : TrFormat("version:    %s (release)", version.c_str()));
  PrintTo(env.out,
          supported ? TrFormat("type:       %s", Hex(h.firmware_type).c_str())
                    : TrFormat("type:       %s (no supported receiver has this product code)",
                               Hex(h.firmware_type).c_str()));
  PrintTo(env.out, TrFormat("image_end:  %s (%u bytes from image byte 0)",
                            Hex(h.image_end, 1).c_str(), h.image_end));
  PrintTo(env.out, TrFormat("image:      %s bytes after the header",
                            std::to_string(image_bytes).c_str()));
  const ImageCheck check = image.Check(std::nullopt);
  if (check != ImageCheck::Ok) {
    PrintTo(env.out, TrFormat("note:       %s; an update refuses it before the erase",
                              DescribeUpdateOutcome(OutcomeForImageCheck(check))));
  }
  return kExitOk;
}

// --- list -----------------------------------------------------------------------------------

int RunList(HidPlatform& all, const CliEnvironment& env, bool json, const std::string& port) {
  std::optional<PortFilteredHidPlatform> on_port;
  if (!port.empty()) on_port.emplace(all, port, env.port_of);
  HidPlatform& platform = on_port ? static_cast<HidPlatform&>(*on_port) : all;
  const std::vector<ReceiverEntry> receivers = FindReceivers(platform, env.port_of);
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const ReceiverEntry& r : receivers) {
    // A receiver being updated is not asked anything: its updater owns it.
    const uint32_t updater = env.locks != nullptr ? env.locks->Holder(r.port) : 0;
    const ReceiverAnswer a = updater != 0 ? ReceiverAnswer{} : AskReceiver(platform, r);
    const bool answered = a.status == ReceiverAnswer::Status::Answered;
    const bool boot = r.boot_mode();
    if (json) {
      nlohmann::ordered_json item;
      item["node"] = r.node;
      item["port"] = r.port;
      item["mode"] = boot ? "boot" : "application";
      item["vendor_id"] = r.vendor_id;
      item["product_id"] = r.product_id;
      item["status"] = updater != 0 ? "busy"
                       : answered ? "answered"
                       : a.status == ReceiverAnswer::Status::CannotOpen ? "cannot_open"
                                                                        : "no_answer";
      item["product_code"] = answered ? nlohmann::ordered_json(a.product_code) : nullptr;
      const bool versioned = answered && !boot;
      item["firmware_version"] =
          versioned ? nlohmann::ordered_json(a.firmware_version) : nullptr;
      item["firmware_version_text"] =
          versioned ? nlohmann::ordered_json(VersionText(a.firmware_version)) : nullptr;
      listed.push_back(std::move(item));
      continue;
    }
    // Node and port come from the system: shown escaped, like file names.
    std::string line = ShownName(r.node);
    if (!r.port.empty()) line += TrFormat("  port %s", ShownName(r.port).c_str());
    const std::string mode = boot ? Tr("boot mode") : Tr("application mode");
    if (updater != 0) {
      PrintTo(env.out, line + "  " + mode +
                           TrFormat("  busy (being updated by process %u)",
                                    static_cast<unsigned>(updater)));
    } else if (a.status == ReceiverAnswer::Status::CannotOpen) {
      PrintTo(env.out, line + Tr("  (cannot be opened)"));
    } else if (!answered) {
      PrintTo(env.out, line + "  " + mode + Tr("  (does not answer)"));
    } else if (!boot) {
      PrintTo(env.out, line + "  " + mode +
                           TrFormat("  product %s  firmware %s", Hex(a.product_code).c_str(),
                                    VersionText(a.firmware_version).c_str()));
    } else {
      PrintTo(env.out, line + "  " + mode + TrFormat("  product %s", Hex(a.product_code).c_str()));
    }
  }
  if (receivers.empty()) {
    const std::string diagnosis = env.access_diagnosis ? env.access_diagnosis() : std::string();
    // With --json standard output carries the document alone.
    if (!json || !diagnosis.empty()) {
      PrintTo(json ? env.err : env.out, diagnosis.empty() ? Tr("no receiver found") : diagnosis);
    }
  }
  if (json) PrintTo(env.out, JsonText(nlohmann::ordered_json{{"receivers", listed}}, 2));
  return kExitOk;
}

