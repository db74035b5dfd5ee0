#include "platform/web/web_toolkit.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/trace.h"

namespace {

std::atomic<WebToolkit*> g_toolkit{nullptr};

// A copy for the browser's thread, which frees it.
char* BrowserString(const std::u16string& text) {
  const std::string utf8 = Utf16ToUtf8(text);
  auto* copy = static_cast<char*>(std::malloc(utf8.size() + 1));
  std::memcpy(copy, utf8.c_str(), utf8.size() + 1);
  return copy;
}

void AppendJsonString(std::string& out, const std::u16string& text) {
  out += '"';
  for (char c : Utf16ToUtf8(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string TemplateJson(const DialogTemplate& t) {
  std::string json = "{\"cx\":" + std::to_string(t.cx) + ",\"cy\":" + std::to_string(t.cy) +
                     ",\"caption\":";
  AppendJsonString(json, t.caption);
  json += ",\"face\":";
  AppendJsonString(json, t.font.face);
  json += ",\"points\":" + std::to_string(t.font.point_size) + ",\"controls\":[";
  bool first = true;
  for (const DialogControlTemplate& c : t.controls) {
    if (!first) json += ',';
    first = false;
    json += "{\"id\":" + std::to_string(c.id) + ",\"cls\":";
    AppendJsonString(json, c.window_class);
    json += ",\"text\":";
    AppendJsonString(json, c.text);
    json += ",\"x\":" + std::to_string(c.x) + ",\"y\":" + std::to_string(c.y) +
            ",\"cx\":" + std::to_string(c.cx) + ",\"cy\":" + std::to_string(c.cy) +
            ",\"visible\":" + ((c.style & kWsVisible) != 0 ? "true" : "false") +
            ",\"disabled\":" + ((c.style & kWsDisabled) != 0 ? "true" : "false") +
            ",\"center\":" + ((c.style & 0x3u) == kSsCenter ? "true" : "false") + "}";
  }
  return json + "]}";
}

class MemoryFile : public ReadableFile {
 public:
  explicit MemoryFile(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  bool Seek(uint64_t offset) override {
    if (offset > bytes_->size()) return false;
    at_ = static_cast<size_t>(offset);
    return true;
  }
  int64_t Read(void* buffer, uint32_t count) override {
    const size_t n = std::min<size_t>(count, bytes_->size() - at_);
    std::memcpy(buffer, bytes_->data() + at_, n);
    at_ += n;
    return static_cast<int64_t>(n);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  size_t at_ = 0;
};

}  // namespace

class WebDialogWindow : public DialogWindow {
 public:
  WebDialogWindow(WebToolkit& toolkit, const DialogTemplate& tmpl, DialogHandler& handler)
      : toolkit_(toolkit), template_(tmpl), handler_(handler) {}
  ~WebDialogWindow() override { calls_.Close(); }

  int RunModal() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (started_) return -1;
      started_ = true;
    }
    calls_.Open([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++wakeups_;
      changed_.notify_all();
    });
    for (const DialogControlTemplate& c : template_.controls) {
      controls_[c.id] = std::make_unique<Control>(*this, c.id);
    }
    const std::string json = TemplateJson(template_);
    MAIN_THREAD_ASYNC_EM_ASM({ Module.webUi.create(UTF8ToString($0)); _free($0); },
                             BrowserString(Utf8ToUtf16(json)));
    toolkit_.SetWindow(this);
    handler_.OnInitDialog();
    RunLoop([] { return false; });
    toolkit_.SetWindow(nullptr);
    calls_.Close();
    MAIN_THREAD_ASYNC_EM_ASM({ Module.webUi.end($0); }, result_);
    return result_;
  }

  void EndDialog(int result) override {
    if (!calls_.AdmitWindowCall()) return;
    calls_.Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    end_requested_ = true;
    changed_.notify_all();
  }

  DialogControl* GetDlgItem(int id) override {
    if (!calls_.AdmitWindowCall()) return nullptr;
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second.get();
  }

  void SetWindowText(const std::u16string& text) override {
    if (!calls_.AdmitWindowCall()) return;
    MAIN_THREAD_ASYNC_EM_ASM({ Module.webUi.title(UTF8ToString($0)); _free($0); },
                             BrowserString(text));
  }

  // The window's icon is the page's: the big one becomes its favicon.
  void SetIcon(const IconImage& icon, bool big) override {
    if (!calls_.AdmitWindowCall() || !big || icon.pixels.empty()) return;
    const size_t bytes = icon.pixels.size() * sizeof(uint32_t);
    auto* copy = static_cast<uint32_t*>(std::malloc(bytes));
    std::memcpy(copy, icon.pixels.data(), bytes);
    MAIN_THREAD_ASYNC_EM_ASM({ Module.webUi.icon($0, $1, $2); _free($2); }, icon.width,
                             icon.height, copy);
  }

  int MessageBox(const std::u16string& text, const std::u16string& caption,
                 MessageBoxButtons buttons) override {
    if (!calls_.AdmitWindowCall()) return kIdCancel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answer_.reset();
    }
    MAIN_THREAD_ASYNC_EM_ASM(
        { Module.webUi.messageBox(UTF8ToString($0), UTF8ToString($1), $2); _free($0); _free($1); },
        BrowserString(text), BrowserString(caption), buttons == MessageBoxButtons::OkCancel ? 1 : 0);
    if (!RunLoop([this] { return answer_.has_value(); })) return kIdCancel;
    std::lock_guard<std::mutex> lock(mutex_);
    return *answer_ == kIdOk ? kIdOk : kIdCancel;
  }

  FileDialogResult ShowFileOpenDialog(const FileDialogRequest& request) override {
    FileDialogResult result;
    if (!calls_.AdmitWindowCall()) return result;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      file_answered_ = false;
      file_chosen_ = false;
    }
    MAIN_THREAD_ASYNC_EM_ASM({ Module.webUi.fileDialog(UTF8ToString($0)); _free($0); },
                             BrowserString(request.filter));
    if (!RunLoop([this] { return file_answered_; })) return result;
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_chosen_) {
      result.answer = kIdOk;
      std::lock_guard<std::mutex> files(toolkit_.mutex_);
      result.path = toolkit_.chosen_path_;
    }
    return result;
  }

  bool Invoke(const std::function<void()>& call) override { return calls_.Invoke(call); }
  void Post(std::function<void()> call) override { calls_.Post(std::move(call)); }
  void PostDeviceChange(uint32_t event, uintptr_t data) override {
    calls_.Post([this, event, data] { handler_.OnDeviceChange(event, data); });
  }

  // --- from the page, through the toolkit --------------------------------------------
  void Answered(int answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
    changed_.notify_all();
  }
  void FileAnswered(bool chosen) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_answered_ = true;
    file_chosen_ = chosen;
    changed_.notify_all();
  }
  DialogHandler& Handler() { return handler_; }

 private:
  class Control : public DialogControl {
   public:
    Control(WebDialogWindow& window, int id) : window_(window), id_(id) {}
    void SetText(const std::u16string& text) override {
      if (!window_.calls_.AdmitWindowCall()) return;
      MAIN_THREAD_ASYNC_EM_ASM({ Module.webUi.setText($0, UTF8ToString($1)); _free($1); }, id_,
                               BrowserString(text));
    }
    void Enable(bool enabled) override {
      if (!window_.calls_.AdmitWindowCall()) return;
      MAIN_THREAD_ASYNC_EM_ASM({ Module.webUi.enable($0, $1); }, id_, enabled ? 1 : 0);
    }
    void Show(bool visible) override {
      if (!window_.calls_.AdmitWindowCall()) return;
      MAIN_THREAD_ASYNC_EM_ASM({ Module.webUi.show($0, $1); }, id_, visible ? 1 : 0);
    }
    void SetRange(uint16_t lower, uint16_t upper) override {
      if (!window_.calls_.AdmitWindowCall()) return;
      lower_ = lower;
      upper_ = upper;
      MAIN_THREAD_ASYNC_EM_ASM({ Module.webUi.range($0, $1, $2); }, id_, lower, upper);
    }
    void SetPos(int position) override {
      if (!window_.calls_.AdmitWindowCall()) return;
      // Clamped into the range, as the platform's bar does.
      const int clamped = position < lower_ ? lower_ : (position > upper_ ? upper_ : position);
      MAIN_THREAD_ASYNC_EM_ASM({ Module.webUi.pos($0, $1); }, id_, clamped);
    }

   private:
    WebDialogWindow& window_;
    int id_;
    int lower_ = 0;
    int upper_ = 100;
  };

  // Runs queued calls until `done` holds (true) or the dialog ends (false).
  template <typename Done>
  bool RunLoop(Done done) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return end_requested_ || wakeups_ > 0 || done(); });
        if (done()) return true;
        if (end_requested_) return false;
        --wakeups_;
      }
      calls_.RunOne();
    }
  }

  WebToolkit& toolkit_;
  DialogTemplate template_;
  DialogHandler& handler_;
  CallQueue calls_;
  std::map<int, std::unique_ptr<Control>> controls_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool end_requested_ = false;
  int result_ = -1;
  size_t wakeups_ = 0;
  std::optional<int> answer_;
  bool file_answered_ = false;
  bool file_chosen_ = false;
};

uint16_t WebLanguageId(const std::string& tag) {
  // The browser's tags are case-insensitive: "zh-CN", "zh-cn".
  std::string lower;
  for (char c : tag) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "zh-cn" ? kLangChinesePrc : kLangEnglishUs;
}

WebToolkit::WebToolkit(std::string language) : language_(std::move(language)) {
  g_toolkit.store(this);
}

WebToolkit::~WebToolkit() { g_toolkit.store(nullptr); }

std::unique_ptr<DialogWindow> WebToolkit::CreateDialogWindow(const DialogTemplate& tmpl,
                                                             DialogHandler& handler) {
  return std::make_unique<WebDialogWindow>(*this, tmpl, handler);
}

uint16_t WebToolkit::UserDefaultUILanguage() { return WebLanguageId(language_); }

std::unique_ptr<ReadableFile> WebToolkit::OpenForReading(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (chosen_bytes_ == nullptr || path != chosen_path_) return nullptr;
  return std::make_unique<MemoryFile>(chosen_bytes_);
}

void WebToolkit::SetWindow(WebDialogWindow* window) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = window;
}

void WebToolkit::Clicked(int control_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_ == nullptr) return;
  WebDialogWindow* window = window_;
  window->Post([window, control_id] { window->Handler().OnCommand(control_id); });
}

void WebToolkit::CancelAsked() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_ == nullptr) return;
  WebDialogWindow* window = window_;
  window->Post([window] { window->Handler().OnCancel(); });
}

void WebToolkit::MessageBoxAnswered(int answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_ != nullptr) window_->Answered(answer);
}

void WebToolkit::FileChosen(std::string name, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_ == nullptr) return;
  // A path of its own per choice, so a name chosen twice is still this
  // choice's bytes.
  chosen_path_ = u"/chosen/" + Utf8ToUtf16(std::to_string(++choices_)) + u"/" + Utf8ToUtf16(name);
  chosen_bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  window_->FileAnswered(true);
}

void WebToolkit::FileDialogCancelled() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_ != nullptr) window_->FileAnswered(false);
}

extern "C" {

EMSCRIPTEN_KEEPALIVE void vu_ui_click(int control_id) {
  if (WebToolkit* t = g_toolkit.load()) t->Clicked(control_id);
}

EMSCRIPTEN_KEEPALIVE void vu_ui_cancel() {
  if (WebToolkit* t = g_toolkit.load()) t->CancelAsked();
}

EMSCRIPTEN_KEEPALIVE void vu_ui_answer(int answer) {
  if (WebToolkit* t = g_toolkit.load()) t->MessageBoxAnswered(answer);
}

// `name` and `data` were allocated by the script; freed here.
EMSCRIPTEN_KEEPALIVE void vu_ui_file(char* name, uint8_t* data, int size) {
  if (WebToolkit* t = g_toolkit.load()) {
    std::vector<uint8_t> bytes(data, data + (size > 0 ? size : 0));
    t->FileChosen(name != nullptr ? name : "", std::move(bytes));
  }
  std::free(name);
  std::free(data);
}

EMSCRIPTEN_KEEPALIVE void vu_ui_file_cancelled() {
  if (WebToolkit* t = g_toolkit.load()) t->FileDialogCancelled();
}

}  // extern "C"
