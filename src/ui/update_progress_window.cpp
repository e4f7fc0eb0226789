#include "update_progress_window.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/generic/stattextg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "window_geometry.h"

namespace updater {

namespace {

constexpr int POLL_INTERVAL_MS = 80;
constexpr int RESTART_DELAY_MS = 700;
constexpr int CLOSE_AFTER_RESTART_MS = 1200;

constexpr const char* WINDOW_TITLE = "软件更新";
constexpr const char* HEADING = "正在更新Ostrelle";
constexpr const char* PREPARING = "正在准备更新…";
constexpr const char* INITIAL_HINT = "更新期间请勿关闭电脑或移动软件文件。";
constexpr const char* CLOSE_LABEL = "关闭";
constexpr const char* STILL_RUNNING = "更新正在进行，请等待完成后自动重启软件。";
constexpr const char* SUCCEEDED = "更新完成，正在重新打开软件…";
constexpr const char* SUCCEEDED_HINT = "请稍候，软件将自动启动。";
constexpr const char* FAILED = "更新失败";
constexpr const char* FAILED_HINT_PREFIX = "失败原因：";
constexpr const char* RELAUNCH_FAILED = "更新已完成，但自动重启失败";
constexpr const char* RELAUNCH_FAILED_HINT_PREFIX = "请手动打开软件。原因：";

constexpr const char* FONT_FAMILY = "Microsoft YaHei UI";
// Point sizes chosen so that every line, and the close button below them, fits into the fixed
// 560 x 260 window with the paddings below.
constexpr int HEADING_POINTS = 14;
constexpr int STATUS_POINTS = 11;
constexpr int PERCENT_POINTS = 13;
constexpr int HINT_POINTS = 10;
constexpr int BUTTON_POINTS = 10;

constexpr int WINDOW_MARGIN = 18;  // the backdrop showing around the card
constexpr int CARD_PADDING_X = 30;
constexpr int CARD_PADDING_Y = 24;
constexpr int STATUS_PADDING_Y = 12;
constexpr int ROW_PADDING_TOP = 2;
constexpr int ROW_PADDING_BOTTOM = 8;
constexpr int PERCENT_GAP = 12;
constexpr int PERCENT_WIDTH_CHARS = 5;
constexpr int BUTTON_PADDING_X = 22;
constexpr int BUTTON_PADDING_Y = 6;
constexpr int BUTTON_GAP = 12;

const wxColour BACKDROP_COLOUR("#f5f7fb");
const wxColour HEADING_COLOUR("#17233d");
const wxColour STATUS_COLOUR("#667085");
const wxColour ACCENT_COLOUR("#ff5757");
const wxColour HINT_COLOUR("#98a2b3");

// Messages may quote bytes that are not UTF-8 (a path from the command line, a system message in
// another character set); wxWidgets would turn the whole text into an empty string.
wxString text(const std::string& utf8) {
  const std::string shown = with_invalid_utf8_replaced(utf8);
  return wxString::FromUTF8(shown.data(), shown.size());
}

wxFont window_font(int points, bool bold) {
  return wxFont(wxFontInfo(points).FaceName(FONT_FAMILY).Bold(bold));
}

// The height of one line of text in the label's font, CJK fallback glyphs included.
int line_height(wxWindow* window) {
  return window->GetTextExtent(text("正Ag")).GetHeight();
}

// A one-line label that never grows, shrinks or wraps: a text longer than the label is cut at its
// right edge. The generic label draws its text itself, clipped to its own area.
wxGenericStaticText* make_label(wxWindow* parent, const std::string& initial, int points, bool bold,
                                const wxColour& colour, long alignment = wxALIGN_LEFT) {
  auto* label = new wxGenericStaticText(parent, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                        wxDefaultSize, alignment | wxST_NO_AUTORESIZE);
  label->SetFont(window_font(points, bold));
  label->SetForegroundColour(colour);
  label->SetBackgroundColour(*wxWHITE);
  label->SetLabelText(text(initial));
  label->SetMinSize(wxSize(-1, line_height(label)));
  return label;
}

}  // namespace

UpdateProgressWindow::UpdateProgressWindow(UpdateOptions args, EngineCalls calls)
    : args_(std::move(args)),
      calls_(std::move(calls)),
      events_(std::make_shared<UpdateEventQueue>()),
      timer_sink_(std::make_unique<wxEvtHandler>()) {
  if (wxTheApp == nullptr) {
    throw std::logic_error("the progress window needs a running GUI toolkit");
  }
  poll_timer_ = std::make_unique<wxTimer>(timer_sink_.get());
  restart_timer_ = std::make_unique<wxTimer>(timer_sink_.get());
  close_timer_ = std::make_unique<wxTimer>(timer_sink_.get());
  timer_sink_->Bind(wxEVT_TIMER, [this](wxTimerEvent& event) {
    if (&event.GetTimer() == poll_timer_.get()) {
      _poll();
    } else if (&event.GetTimer() == restart_timer_.get()) {
      _restart(launch_path_);
    } else if (&event.GetTimer() == close_timer_.get()) {
      _destroy_window();
    }
  });

  root_ = new wxFrame(nullptr, wxID_ANY, text(WINDOW_TITLE), wxDefaultPosition, wxDefaultSize,
                      wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX));
  root_->SetBackgroundColour(BACKDROP_COLOUR);
  root_->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) { _on_close_request(event); });
  root_->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) { _on_window_destroyed(event); });

  try {
    _center_window();
    _build_content();
    root_->Show();
  } catch (...) {
    // The destructor will not run: take the window down before its handlers outlive this object.
    delete root_;
    throw;
  }
}

UpdateProgressWindow::~UpdateProgressWindow() {
  // A window that outlives its event loop (run never called, or the loop ended some other way)
  // goes now, while the handlers bound to this object can still run.
  delete root_;
}

void UpdateProgressWindow::_center_window() {
  wxTheApp->Yield(true);
  // The size is in pixels at 96 dots per inch: a display scaled to 150 % gets a window half as
  // large again, as its text is (the program declares itself aware of each display's scale).
  const wxSize size = root_->FromDIP(wxSize(WINDOW_WIDTH, WINDOW_HEIGHT));
  root_->SetClientSize(size);
  root_->SetMinClientSize(size);
  root_->SetMaxClientSize(size);
  const wxSize screen = wxGetDisplaySize();
  const WindowOrigin origin = centred_window_origin(screen.GetWidth(), screen.GetHeight(),
                                                    size.GetWidth(), size.GetHeight());
  root_->Move(origin.x, origin.y);
}

void UpdateProgressWindow::_build_content() {
  // Paddings and gaps are in pixels at 96 dots per inch, scaled with the display as the text is.
  const auto dip = [this](int pixels) { return root_->FromDIP(pixels); };
  // The backdrop panel paints the window's own colour: a frame's background is not painted by
  // every toolkit port.
  auto* backdrop = new wxPanel(root_);
  backdrop->SetBackgroundColour(BACKDROP_COLOUR);
  auto* backdrop_sizer = new wxBoxSizer(wxVERTICAL);
  backdrop->SetSizer(backdrop_sizer);

  auto* card = new wxPanel(backdrop);
  card->SetBackgroundColour(*wxWHITE);
  backdrop_sizer->Add(card, 1, wxEXPAND | wxALL, dip(WINDOW_MARGIN));
  auto* card_sizer = new wxBoxSizer(wxVERTICAL);
  card->SetSizer(card_sizer);
  auto* content = new wxBoxSizer(wxVERTICAL);
  card_sizer->AddSpacer(dip(CARD_PADDING_Y));
  card_sizer->Add(content, 1, wxEXPAND | wxLEFT | wxRIGHT, dip(CARD_PADDING_X));
  card_sizer->AddSpacer(dip(CARD_PADDING_Y));

  content->Add(make_label(card, HEADING, HEADING_POINTS, true, HEADING_COLOUR), 0, wxEXPAND);

  status_label_ = make_label(card, PREPARING, STATUS_POINTS, false, STATUS_COLOUR);
  content->Add(status_label_, 0, wxEXPAND | wxTOP | wxBOTTOM, dip(STATUS_PADDING_Y));

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  content->AddSpacer(dip(ROW_PADDING_TOP));
  content->Add(row, 0, wxEXPAND);
  content->AddSpacer(dip(ROW_PADDING_BOTTOM));
  progress_ = new wxGauge(card, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize,
                          wxGA_HORIZONTAL | wxGA_SMOOTH);
  progress_->SetValue(0);
  row->Add(progress_, 1, wxALIGN_CENTER_VERTICAL);
  percent_label_ = make_label(card, "0%", PERCENT_POINTS, true, ACCENT_COLOUR, wxALIGN_RIGHT);
  percent_label_->SetMinSize(
      wxSize(percent_label_->GetTextExtent(wxString('0', PERCENT_WIDTH_CHARS)).GetWidth(),
             line_height(percent_label_)));
  row->Add(percent_label_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, dip(PERCENT_GAP));

  hint_label_ = make_label(card, INITIAL_HINT, HINT_POINTS, false, HINT_COLOUR);
  content->Add(hint_label_, 0, wxEXPAND);

  close_button_ = new wxButton(card, wxID_ANY, text(CLOSE_LABEL), wxDefaultPosition, wxDefaultSize,
                               wxBORDER_NONE | wxBU_EXACTFIT);
  close_button_->SetFont(window_font(BUTTON_POINTS, false));
  close_button_->SetBackgroundColour(ACCENT_COLOUR);
  close_button_->SetForegroundColour(*wxWHITE);
  close_button_->SetMinSize(close_button_->GetTextExtent(text(CLOSE_LABEL)) +
                            wxSize(2 * dip(BUTTON_PADDING_X), 2 * dip(BUTTON_PADDING_Y)));
  close_button_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _destroy_window(); });
  content->Add(close_button_, 0, wxALIGN_RIGHT | wxTOP, dip(BUTTON_GAP));
  close_button_->Hide();

  auto* root_sizer = new wxBoxSizer(wxVERTICAL);
  root_sizer->Add(backdrop, 1, wxEXPAND);
  root_->SetSizer(root_sizer);
  root_->Layout();
}

int UpdateProgressWindow::run() {
  if (ran_) {
    throw std::logic_error("UpdateProgressWindow::run may be called only once");
  }
  ran_ = true;
  if (!window_exists()) {
    return exit_code_;
  }
  std::thread(&UpdateProgressWindow::_worker, WorkerContext{args_, calls_, events_}).detach();
  poll_timer_->StartOnce(POLL_INTERVAL_MS);
  wxTheApp->OnRun();
  return exit_code_;
}

void UpdateProgressWindow::_on_close_request(wxCloseEvent& event) {
  if (!_request_close() && event.CanVeto()) {
    event.Veto();
    return;
  }
  // A close that cannot be refused (the session is ending) takes the window down all the same.
  _destroy_window();
}

bool UpdateProgressWindow::_request_close() {
  if (finished_) {
    _destroy_window();
    return true;
  }
  _set_status(STILL_RUNNING);
  return false;
}

void UpdateProgressWindow::_poll() {
  while (std::optional<UpdateEvent> event = events_->try_take()) {
    if (!window_exists()) {
      return;
    }
    switch (event->kind) {
      case UpdateEvent::Kind::progress:
        progress_->SetValue(std::clamp(event->percent, 0, 100));
        _set_percent(event->percent);
        _set_status(event->message);
        break;
      case UpdateEvent::Kind::success:
        progress_->SetValue(100);
        _set_percent(100);
        _set_status(SUCCEEDED);
        _set_hint(SUCCEEDED_HINT);
        exit_code_ = 0;
        finished_ = true;
        launch_path_ = event->launch_path;
        restart_timer_->StartOnce(RESTART_DELAY_MS);
        break;
      case UpdateEvent::Kind::error:
        _set_status(FAILED);
        _set_hint(FAILED_HINT_PREFIX + event->message);
        finished_ = true;
        _show_close_button();
        break;
      default:
        break;
    }
  }
  if (window_exists() && !finished_) {
    poll_timer_->StartOnce(POLL_INTERVAL_MS);
  }
}

void UpdateProgressWindow::_restart(const std::filesystem::path& launch_path) {
  if (!window_exists()) {
    return;
  }
  try {
    calls_.launch_application(launch_path);
    if (!close_timer_->StartOnce(CLOSE_AFTER_RESTART_MS)) {
      throw std::runtime_error("the timer that closes the window could not be started");
    }
  } catch (const std::exception& error) {
    exit_code_ = 1;
    _set_status(RELAUNCH_FAILED);
    _set_hint(RELAUNCH_FAILED_HINT_PREFIX + std::string(error.what()));
    _show_close_button();
  }
}

void UpdateProgressWindow::_destroy_window() {
  if (!window_exists()) {
    return;
  }
  destroy_requested_ = true;
  poll_timer_->Stop();
  restart_timer_->Stop();
  close_timer_->Stop();
  // Deletion is deferred to the event loop, which ends once the last window is gone.
  root_->Destroy();
}

void UpdateProgressWindow::_on_window_destroyed(wxWindowDestroyEvent& event) {
  event.Skip();
  if (event.GetEventObject() != root_) {
    return;
  }
  poll_timer_->Stop();
  restart_timer_->Stop();
  close_timer_->Stop();
  root_ = nullptr;
  status_label_ = nullptr;
  progress_ = nullptr;
  percent_label_ = nullptr;
  hint_label_ = nullptr;
  close_button_ = nullptr;
}

void UpdateProgressWindow::_show_close_button() {
  close_button_->Show();
  close_button_->GetParent()->Layout();
}

void UpdateProgressWindow::_set_status(const std::string& value) {
  status_label_->SetLabelText(text(value));
}

void UpdateProgressWindow::_set_percent(int percent) {
  percent_label_->SetLabelText(text(std::to_string(percent) + "%"));
}

void UpdateProgressWindow::_set_hint(const std::string& value) {
  hint_label_->SetLabelText(text(value));
}

std::string UpdateProgressWindow::status_text() const {
  return status_label_ != nullptr ? status_label_->GetLabelText().utf8_string() : std::string();
}

std::string UpdateProgressWindow::percent_text() const {
  return percent_label_ != nullptr ? percent_label_->GetLabelText().utf8_string() : std::string();
}

std::string UpdateProgressWindow::hint_text() const {
  return hint_label_ != nullptr ? hint_label_->GetLabelText().utf8_string() : std::string();
}

int UpdateProgressWindow::progress_value() const {
  return progress_ != nullptr ? progress_->GetValue() : 0;
}

bool UpdateProgressWindow::close_button_shown() const {
  return close_button_ != nullptr && close_button_->IsShown();
}

bool UpdateProgressWindow::window_exists() const {
  return root_ != nullptr && !destroy_requested_;
}

void UpdateProgressWindow::request_close() {
  if (window_exists()) {
    root_->Close();
  }
}

void UpdateProgressWindow::press_close_button() {
  if (close_button_shown()) {
    wxCommandEvent press(wxEVT_BUTTON, close_button_->GetId());
    press.SetEventObject(close_button_);
    close_button_->ProcessWindowEvent(press);
  }
}

}  // namespace updater
