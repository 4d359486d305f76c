// The change marker watched with ReadDirectoryChangesW on its folder; Poke and the stop wake the
// thread through an event.
#include "platform/standin/change_marker.h"

#include <windows.h>

#include <fmt/format.h>

#include <atomic>
#include <cwctype>
#include <string>
#include <thread>

#include "platform/win_errors.h"
#include "support/windows/unique_handle.h"
#include "support/windows/wide_text.h"

namespace quillon::platform::standin {
namespace {

// Creates and touches a marker file, and runs a thread that calls a callback when that file
// changes. Start opens the marker's folder, makes two events and launches Run, which keeps one
// directory read pending and waits for either that read or a wake. Completed reads are searched
// for the marker's name, since the folder reports its other files too. Poke and the destructor
// share the wake event; the stopping flag tells them apart.
Error SystemError(std::string context) { return Error::Wrap(std::move(context), WinError(GetLastError())); }

// Compares ordinally and ignores case, as Windows file names do, so a change reported as "Marker"
// matches "marker".
bool SameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

// An existing marker is opened and keeps its content, so calling this again is harmless.
Status CreateChangeMarker(const std::filesystem::path& marker) {
  windows::UniqueHandle file(CreateFileW(marker.wstring().c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  // The handle decides, not the last error: OPEN_ALWAYS sets ERROR_ALREADY_EXISTS even when it
  // succeeds in opening an existing file.
  if (!file) return Fail(SystemError(fmt::format("creating {}", marker.string())));
  return Ok();
}

void TouchChangeMarker(const std::filesystem::path& marker) {
  // A write of its one byte, rather than a new time stamp: every system reports a write to the
  // folder's watchers (Wine reports no change of times), and the marker never grows.
  windows::UniqueHandle file(CreateFileW(marker.wstring().c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  // A marker that is missing or cannot be opened is skipped silently; touching never creates one.
  if (!file) return;
  // A fresh handle starts at offset 0, so each touch overwrites the same byte.
  const char byte = '\n';
  DWORD written = 0;
  (void)WriteFile(file.Get(), &byte, 1, &written, nullptr);
}

struct ChangeMarkerWatch::Impl {
  // Body of the watcher thread; on_change runs here, never on the thread that calls Poke.
  void Run() {
    OVERLAPPED overlapped{};
    overlapped.hEvent = changes_event.Get();
    // ReadDirectoryChangesW requires a DWORD-aligned buffer. The system fills it while the read is
    // pending, so it must outlive that read.
    alignas(DWORD) std::byte buffer[8192];
    constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                              FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_FILE_NAME;
    bool reading = false;
    while (!stopping) {
      // After a Poke the earlier read is still pending and owns the buffer and the OVERLAPPED, so
      // a second one must not be started on them.
      if (!reading) {
        if (!ReadDirectoryChangesW(directory.Get(), buffer, sizeof buffer, FALSE, kFilter, nullptr, &overlapped,
                                   nullptr)) {
          return;
        }
        reading = true;
      }
      const HANDLE waits[2] = {changes_event.Get(), wake_event.Get()};
      // If both events are signalled, the lower index is returned and the wake event stays set, so
      // a Poke arriving with a change is handled on the next round.
      const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      // Checked before the wake is taken for a Poke, so stopping does not trigger a last
      // on_change.
      if (stopping) break;
      bool changed = woken == WAIT_OBJECT_0 + 1;  // a Poke
      if (woken == WAIT_OBJECT_0) {
        DWORD bytes = 0;
        reading = false;
        if (!GetOverlappedResult(directory.Get(), &overlapped, &bytes, FALSE)) return;
        // No bytes: more changes than the buffer held, so any of them may have been the marker's.
        changed = bytes == 0 || Mentions(buffer) || changed;
      } else if (woken != WAIT_OBJECT_0 + 1) {
        break;
      }
      if (changed) on_change();
    }
    // A read still pending would write into this function's stack after it returned, so it is
    // cancelled and its completion awaited.
    if (reading) {
      CancelIoEx(directory.Get(), &overlapped);
      DWORD bytes = 0;
      GetOverlappedResult(directory.Get(), &overlapped, &bytes, TRUE);
    }
  }

  bool Mentions(const std::byte* buffer) const {
    for (DWORD offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + offset);
      // FileNameLength counts bytes and the name has no terminating null: a 6-letter name has
      // length 12, which gives 6 wide characters.
      if (SameName(std::wstring_view(entry->FileName, entry->FileNameLength / sizeof(wchar_t)), name)) return true;
      if (entry->NextEntryOffset == 0) return false;
      // The offset is relative to the current entry, not to the start of the buffer; 0 marks the
      // last entry.
      offset += entry->NextEntryOffset;
    }
  }

  windows::UniqueHandle directory;
  windows::UniqueHandle changes_event;  // manual-reset, signalled by the pending read
  windows::UniqueHandle wake_event;     // auto-reset: Poke and the stop
  std::wstring name;
  std::function<void()> on_change;
  // Set by the destructor's thread and read by the watcher, hence atomic.
  std::atomic<bool> stopping{false};
  std::thread thread;
};

Result<std::unique_ptr<ChangeMarkerWatch>> ChangeMarkerWatch::Start(const std::filesystem::path& marker,
                                                                    std::function<void()> on_change) {
  auto impl = std::make_unique<Impl>();
  // A bare file name has no parent path, so the current folder is watched.
  const std::filesystem::path directory = marker.has_parent_path() ? marker.parent_path() : ".";
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all; FILE_FLAG_OVERLAPPED lets the
  // read stay pending while the thread also waits for a wake.
  impl->directory = windows::UniqueHandle(
      CreateFileW(directory.wstring().c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!impl->directory) return Fail(SystemError(fmt::format("watching {}", directory.string())));
  impl->changes_event = windows::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl->wake_event = windows::UniqueHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!impl->changes_event || !impl->wake_event) return Fail(SystemError("CreateEvent"));
  impl->name = marker.filename().wstring();
  impl->on_change = std::move(on_change);
  // Started last, once every field Run uses is set. The raw pointer stays valid because moving the
  // unique_ptr does not move the Impl.
  impl->thread = std::thread([raw = impl.get()] { raw->Run(); });
  return std::unique_ptr<ChangeMarkerWatch>(new ChangeMarkerWatch(std::move(impl)));
}

ChangeMarkerWatch::ChangeMarkerWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins the watcher, so it waits for a running on_change to finish and must not be called from
// within one.
ChangeMarkerWatch::~ChangeMarkerWatch() {
  // Set before the event: a thread woken first could see false, take the wake for a Poke and wait
  // again with nothing left to end it.
  impl_->stopping = true;
  SetEvent(impl_->wake_event.Get());
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Returns at once. The event holds a single signal, so several calls before the thread wakes lead
// to one on_change.
void ChangeMarkerWatch::Poke() { SetEvent(impl_->wake_event.Get()); }

}  // namespace quillon::platform::standin
