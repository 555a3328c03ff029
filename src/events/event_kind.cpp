#include "events/event_kind.h"

#include <array>

namespace events {

namespace {

using platform::EventSeverity;

// The forms are the message table's texts (packaging/windows/events.mc),
// word for word; a test on Windows reads the built table back and compares.
constexpr std::array<EventKindInfo, 11> kKinds = {{
    {EventKind::kNotice, "notice", 1, "", EventSeverity::kInformation, "%1", 1},
    {EventKind::kStarted, "started", 100, "72f3ceb611584dfab06e67d48d0639d4",
     EventSeverity::kInformation,
     "%1 %2 listening on 127.0.0.1:%3 for up to %4 connections, %5 for any one account; the "
     "permitted program has the SHA-256 digest %6",
     6},
    {EventKind::kBindError, "bind error", 101, "5793300fc6a8465c86c0842cf77761a6",
     EventSeverity::kError, "error binding to 127.0.0.1:%1: error creating server listener: %2", 2},
    {EventKind::kLaunched, "launch", 200, "46eee9a8b8cd4d339e5ee016a6857c0c",
     EventSeverity::kInformation, "launched %1, pid %2%3", 3},
    {EventKind::kLaunchError, "launch error", 201, "64fd00648f4a47edac2a79bc6ec35afb",
     EventSeverity::kError, "could not launch %1: %2%3", 3},
    {EventKind::kStopped, "stop", 202, "ff7b93f1ed6d475cb51e3476104b7358",
     EventSeverity::kInformation, "stopped the child, pid %1%2", 2},
    {EventKind::kCaptureEnded, "capture end", 203, "9b4b11ffdf164da6a0f875351f7906a6",
     EventSeverity::kInformation, "capture of the standard error of pid %1 ended: %2", 2},
    {EventKind::kStartRefused, "refusal", 300, "6c68f0124a064938bb4b3ca251646a48",
     EventSeverity::kWarning,
     "refused to start %1: its SHA-256 is %2, the permitted program's is %3%4", 4},
    {EventKind::kStartNotChecked, "refusal for size or time", 301,
     "8b0016c37c46461ab902139109e49aef", EventSeverity::kWarning,
     "refused to start %1: its SHA-256 was not computed: %2%3", 3},
    {EventKind::kStartRefusedForLoad, "refusal for load", 302, "e50201af17d04ab1afcbb87023910af4",
     EventSeverity::kWarning,
     "refused to start %1: too many of %2 starts are waiting for their program to be checked%3", 3},
    {EventKind::kEventsLeftOut, "events left out", 400, "4ca87030e9a1444aa02b0a4e8d4c959a",
     EventSeverity::kWarning, "%1 events of %2 left out: more than %3 a second", 3},
}};

// The table is indexed by kind.
constexpr bool in_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(in_order(), "kKinds lists the kinds in their order");

}  // namespace

std::span<const EventKindInfo> event_kinds() {
  return kKinds;
}

const EventKindInfo& event_kind(EventKind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

std::string event_text(EventKind kind, std::span<const std::string> parts) {
  const std::string_view form = event_kind(kind).form;
  std::string text;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] != '%' || i + 1 >= form.size() || form[i + 1] < '1' || form[i + 1] > '9') {
      text += form[i];
      continue;
    }
    const std::size_t part = static_cast<std::size_t>(form[i + 1] - '1');
    if (part < parts.size()) text += parts[part];
    ++i;
  }
  return text;
}

}  // namespace events
