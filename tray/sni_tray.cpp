#include "tray/sni_tray.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>
#include <variant>

#include "build_config.h"
#include "winplat/diagnostics.h"
#include "winplat/platform.h"

namespace mirel::tray {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The bus connection and its messages, each with its owner: the connection is flushed (what is
// queued still goes out) and closed when it goes.
using UniqueBus = Unique<NullTraits<sd_bus*, sd_bus_flush_close_unref>>;
using UniqueMessage = Unique<NullTraits<sd_bus_message*, sd_bus_message_unref>>;
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
};

// What one call may ask for. A host names each entry at most once and asks for a few of the
// seven property names; a call that asks for more (a 16 MB message naming one entry four
// million times) is refused before any reply is made, so that no client of the bus can make
// the helper build a reply the bus would not carry.
constexpr size_t kMaxPropertyNames = 32;

// After the bus drops the connection, the pauses between attempts to come back.
constexpr int kReconnectFirstMs = 100;
constexpr int kReconnectMaxMs = 5000;

// sd-bus gives a failure as a negative errno.
void report(const std::string& what, int negErrno) {
  reportFailure("tray: " + what + " failed", errnoError({}, -negErrno));
}

// dbusmenu reads "_" as the mark of an access key; a plain underscore is written twice.
std::string menuLabel(std::string_view title) {
  // "save_as" becomes "save__as", which the host shows with one underscore.
  std::string out;
  for (char c : title) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The property names a caller asked for; none means all. More than kMaxPropertyNames: r is
// -E2BIG.
std::vector<std::string> readStrings(sd_bus_message* m, int& r) {
  std::vector<std::string> names;
  if ((r = sd_bus_message_enter_container(m, 'a', "s")) < 0) return names;
  const char* s = nullptr;
  while ((r = sd_bus_message_read(m, "s", &s)) > 0) {
    if (names.size() == kMaxPropertyNames) {
      r = -E2BIG;
      return names;
    }
    names.emplace_back(s);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return names;
}

// The answer to a call that asks for more than the menu has.
int tooMuch(sd_bus_error* error) {
  return sd_bus_error_set(error, SD_BUS_ERROR_LIMITS_EXCEEDED, "the call asks for more than the menu has");
}

}  // namespace

// ---- The bus side ------------------------------------------------------------------------------

struct SniTray::Bus {
  SniTray& tray;
  UniqueBus bus;
  std::string name;
  unsigned connections = 0;  // how many times a connection was made; names the item uniquely

  explicit Bus(SniTray& t) : tray(t) {}
  void close() { bus.reset(); }

  // Connects to the session bus, publishes the item's objects and takes its name (a new one
  // each time, so that a name the bus still holds for a dead connection is never in the way).
  Status open();

  // Whether a StatusNotifierWatcher owns its name on the bus right now.
  bool watcherPresent() {
    if (!bus) return false;
    BusError error;
    UniqueMessage reply;
    int has = 0;
    int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error.e, reply.put(), "s", kWatcherName);
    if (r >= 0) r = sd_bus_message_read(reply.get(), "b", &has);
    return r >= 0 && has;
  }

  void registerItem() {
    const int r = sd_bus_call_method_async(bus.get(), nullptr, kWatcherName, kWatcherPath, kWatcherName,
                                           "RegisterStatusNotifierItem", onRegistered, this, "s",
                                           name.c_str());
    if (r < 0) report("registering with the status notifier watcher", r);
  }

  static int onRegistered(sd_bus_message* m, void*, sd_bus_error*) {
    // A refusal is reported but ends nothing: the item stays on the bus and registers again when
    // the watcher's name gets a new owner.
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      reportFailure("tray: the status notifier watcher refused the icon",
                    std::string(e->name ? e->name : "") + ": " + (e->message ? e->message : ""));
    }
    return 0;
  }

  // A watcher took its name: a panel started, or restarted. It knows no items yet.
  static int onWatcherOwner(sd_bus_message* m, void* data, sd_bus_error*) {
    const char *watched = nullptr, *before = nullptr, *now = nullptr;
    if (sd_bus_message_read(m, "sss", &watched, &before, &now) < 0) return 0;
    // The signal carries the name, its old owner and its new one. An empty new owner means that
    // the watcher has gone, and then there is nobody to register with.
    if (now && *now) static_cast<Bus*>(data)->registerItem();
    return 0;
  }

  // ---- The item's properties and methods ----

  static int itemString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                        void*, sd_bus_error*) {
    const std::string_view p = property;
    // Properties without a branch below, such as IconName, keep this initial value, so one getter
    // serves all the item's string properties.
    const char* value = "";
    if (p == "Category") value = "ApplicationStatus";
    else if (p == "Id") value = "mirel-helper";
    else if (p == "Title") value = "Mirel Helper";
    else if (p == "Status") value = "Active";
    return sd_bus_message_append(reply, "s", value);
  }

  static int appendPixmaps(sd_bus_message* reply, const std::vector<IconPixmap>& images) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const IconPixmap& p : images) {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", p.side, p.side);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', p.argb.data(), p.argb.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  static int itemPixmap(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                        void* data, sd_bus_error*) {
    if (std::string_view(property) != "IconPixmap") return appendPixmaps(reply, {});
    SniTray& t = static_cast<Bus*>(data)->tray;
    std::vector<IconPixmap> images;
    {
      std::lock_guard lock(t.mu_);
      images = t.icon_;
    }
    return appendPixmaps(reply, images);
  }

  static int itemToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                         sd_bus_error*) {
    SniTray& t = static_cast<Bus*>(data)->tray;
    std::string tip;
    {
      std::lock_guard lock(t.mu_);
      tip = t.tooltip_;
    }
    // The fields are an icon name, icon images, a title and a text. The tooltip goes into the
    // title and the others stay empty.
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = appendPixmaps(reply, {});
    if (r >= 0) r = sd_bus_message_append(reply, "ss", tip.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  static int itemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                        sd_bus_error*) {
    // sd-bus takes a boolean as an int in its argument list, here and in appendValue.
    return sd_bus_message_append(reply, "b", 1);
  }

  static int itemMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "o", kMenuPath);
  }

  // Activate, SecondaryActivate, ContextMenu, Scroll: the item is a menu (ItemIsMenu), which
  // the host opens itself; nothing else is bound to the icon.
  static int itemIgnored(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  // ---- The menu ----

  static int menuUint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3u);  // the dbusmenu protocol version
  }
  static int menuString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                        void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", std::string_view(property) == "TextDirection" ? "ltr" : "normal");
  }
  static int menuStrings(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                         sd_bus_error*) {
    // For an array the argument list holds the number of elements first; 0 makes it empty.
    return sd_bus_message_append(reply, "as", 0);
  }

  // The dbusmenu properties of entry `id` (0: the root). Every one is sent, defaults included.
  using Value = std::variant<std::string, bool, int32_t>;
  // Menu ids are the entry's index plus one, because dbusmenu keeps 0 for the root: id 3 is
  // entries[2]. The id is not checked here, so callers must have passed it through known() or
  // derived it from an index within `entries`.
  static std::vector<std::pair<const char*, Value>> properties(int id, const std::vector<Entry>& entries) {
    std::vector<std::pair<const char*, Value>> p;
    if (id == 0) {
      p.emplace_back("children-display", std::string("submenu"));
      return p;
    }
    const Entry& e = entries[static_cast<size_t>(id - 1)];
    if (e.kind == Entry::Kind::Separator) {
      p.emplace_back("type", std::string("separator"));
    } else {
      // The underscore is doubled only on the way out. The stored label stays as it was given, so
      // setTitle() can compare it with a new title.
      p.emplace_back("label", menuLabel(e.label));
      p.emplace_back("enabled", e.enabled);
    }
    p.emplace_back("visible", e.visible);
    if (e.kind == Entry::Kind::Checkbox) {
      p.emplace_back("toggle-type", std::string("checkmark"));
      p.emplace_back("toggle-state", int32_t{e.checked ? 1 : 0});
    }
    return p;
  }

  static int appendValue(sd_bus_message* m, const Value& v) {
    // A variant is written as the signature of its content followed by the value, so each type
    // needs a call of its own.
    if (const auto* s = std::get_if<std::string>(&v)) return sd_bus_message_append(m, "v", "s", s->c_str());
    if (const auto* b = std::get_if<bool>(&v)) return sd_bus_message_append(m, "v", "b", static_cast<int>(*b));
    return sd_bus_message_append(m, "v", "i", std::get<int32_t>(v));
  }

  // The a{sv} of entry `id`, with only the `names` asked for (none: all).
  static int appendProperties(sd_bus_message* m, int id, const std::vector<Entry>& entries,
                              const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [key, value] : properties(id, entries)) {
      if (r < 0) break;
      // Names that the entry does not have match nothing and are passed over without an error.
      if (!names.empty() && std::ranges::find(names, std::string_view(key)) == names.end()) continue;
      r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", key);
      if (r >= 0) r = appendValue(m, value);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // One (ia{sv}av) of the layout; the root's children when `depth` allows.
  static int appendLayout(sd_bus_message* m, int id, int depth, const std::vector<Entry>& entries,
                          const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0) r = appendProperties(m, id, entries, names);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    // Depth 0 asks for the root alone, 1 for its children too, and a negative depth for all
    // levels. -1 becomes -2 for the children, which changes nothing, as entries have no children
    // of their own. Each child is wrapped in a variant, as the signature "av" demands.
    if (id == 0 && depth != 0) {
      for (size_t i = 0; i < entries.size() && r >= 0; ++i) {
        r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = appendLayout(m, static_cast<int>(i + 1), depth - 1, entries, names);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // The revision is read under the same lock as the entries, so the number sent to the host
  // belongs to exactly this copy.
  std::vector<Entry> snapshot(uint32_t* revision = nullptr) {
    std::lock_guard lock(tray.mu_);
    if (revision) *revision = tray.revision_;
    return tray.entries_;
  }

  static bool known(int id, const std::vector<Entry>& entries) {
    // The root counts as known, hence <= rather than <: with two entries the ids 0, 1 and 2 pass,
    // while -1 and 3 do not.
    return id >= 0 && static_cast<size_t>(id) <= entries.size();
  }

  static int getLayout(sd_bus_message* m, void* data, sd_bus_error* error) {
    Bus& b = *static_cast<Bus*>(data);
    int32_t parent = 0, depth = -1;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    const std::vector<std::string> names = readStrings(m, r);
    if (r == -E2BIG) return tooMuch(error);
    if (r < 0) return r;
    uint32_t revision = 0;
    const std::vector<Entry> entries = b.snapshot(&revision);
    if (!known(parent, entries))
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    UniqueMessage reply;
    r = sd_bus_message_new_method_return(m, reply.put());
    if (r >= 0) r = sd_bus_message_append(reply.get(), "u", revision);
    if (r >= 0) r = appendLayout(reply.get(), parent, depth, entries, names);
    if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
    return r;
  }

  // Refuses a call that names more entries than the menu has (the root counted): a host names
  // each at most once.
  static int getGroupProperties(sd_bus_message* m, void* data, sd_bus_error* error) {
    Bus& b = *static_cast<Bus*>(data);
    const void* ids = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &ids, &size);
    if (r < 0) return r;
    const std::vector<Entry> entries = b.snapshot();
    if (size / sizeof(int32_t) > entries.size() + 1) return tooMuch(error);
    std::vector<int32_t> wanted(size / sizeof(int32_t));
    if (size) std::memcpy(wanted.data(), ids, wanted.size() * sizeof(int32_t));
    const std::vector<std::string> names = readStrings(m, r);
    if (r == -E2BIG) return tooMuch(error);
    if (r < 0) return r;
    UniqueMessage reply;
    r = sd_bus_message_new_method_return(m, reply.put());
    if (r >= 0) r = sd_bus_message_open_container(reply.get(), 'a', "(ia{sv})");
    for (int32_t id : wanted) {
      if (r < 0) break;
      if (!known(id, entries)) continue;
      r = sd_bus_message_open_container(reply.get(), 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply.get(), "i", id);
      if (r >= 0) r = appendProperties(reply.get(), id, entries, names);
      if (r >= 0) r = sd_bus_message_close_container(reply.get());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply.get());
    if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
    return r;
  }

  static int getProperty(sd_bus_message* m, void* data, sd_bus_error* error) {
    Bus& b = *static_cast<Bus*>(data);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    const std::vector<Entry> entries = b.snapshot();
    if (!known(id, entries)) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    for (const auto& [key, value] : properties(id, entries)) {
      if (std::string_view(key) != name) continue;
      UniqueMessage reply;
      r = sd_bus_message_new_method_return(m, reply.put());
      if (r >= 0) r = appendValue(reply.get(), value);
      if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
      return r;
    }
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such property");
  }

  // A click on an item that can be clicked goes to the event task, if it waits for it.
  bool click(int id, std::string_view event) {
    // Returns false only for an id that is no entry, the root included. Events that are ignored,
    // such as hovering or a click on a disabled entry, still return true, so the host gets no
    // error for them.
    const std::vector<Entry> entries = snapshot();
    if (id <= 0 || !known(id, entries)) return false;
    const Entry& e = entries[static_cast<size_t>(id - 1)];
    // The host's picture of the menu may lag behind, so the click is judged by the present state:
    // an entry disabled or hidden a moment ago is not picked.
    if (event == "clicked" && e.kind != Entry::Kind::Separator && e.enabled && e.visible)
      tray.hub_.offerPick(static_cast<ItemId>(id - 1));
    return true;
  }

  static int event(sd_bus_message* m, void* data, sd_bus_error* error) {
    int32_t id = 0;
    const char* name = nullptr;
    uint32_t timestamp = 0;
    int r = sd_bus_message_read(m, "is", &id, &name);
    // The event's data and timestamp are not used, but they are read past so that a malformed
    // message is noticed before the click counts.
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
    if (r < 0) return r;
    if (!static_cast<Bus*>(data)->click(id, name))
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    return sd_bus_reply_method_return(m, "");
  }

  // Refuses a group of more events than the menu has entries, before any is carried out.
  static int eventGroup(sd_bus_message* m, void* data, sd_bus_error* error) {
    const size_t limit = static_cast<Bus*>(data)->snapshot().size();
    std::vector<int32_t> unknown;
    size_t count = 0;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0 && (r = sd_bus_message_skip(m, "(isvu)")) > 0) {
      if (++count > limit) return tooMuch(error);
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_rewind(m, true)) < 0) return r;
    r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* name = nullptr;
      uint32_t timestamp = 0;
      r = sd_bus_message_read(m, "is", &id, &name);
      if (r >= 0) r = sd_bus_message_skip(m, "v");
      if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0 && !static_cast<Bus*>(data)->click(id, name)) unknown.push_back(id);
    }
    if (r < 0) return r;
    UniqueMessage reply;
    r = sd_bus_message_new_method_return(m, reply.put());
    if (r >= 0) r = sd_bus_message_append_array(reply.get(), 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
    return r;
  }

  // The menu is always up to date: a host never needs to wait for an update before showing it.
  static int aboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);
  }
  static int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    // Both arrays are empty: no menu needs an update, and no id is reported as wrong.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  // Tells the host what changed since the last time. Bus thread only.
  void sendChanges() {
    std::vector<ItemId> dirty;
    std::vector<Entry> entries;
    uint32_t revision = 0;
    bool layout = false, icon = false, tip = false;
    {
      std::lock_guard lock(tray.mu_);
      dirty.swap(tray.dirty_);
      layout = std::exchange(tray.layoutDirty_, false);
      icon = std::exchange(tray.iconDirty_, false);
      tip = std::exchange(tray.tooltipDirty_, false);
      if (!dirty.empty() || layout) entries = tray.entries_;
      revision = tray.revision_;
    }
    int r = 0;
    if (layout) {
      r = sd_bus_emit_signal(bus.get(), kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, 0);
      if (r < 0) report("sending LayoutUpdated", r);
    }
    if (!dirty.empty()) {
      std::ranges::sort(dirty);
      const auto [first, last] = std::ranges::unique(dirty);
      dirty.erase(first, last);
      UniqueMessage signal;
      sd_bus_message* m = nullptr;
      r = sd_bus_message_new_signal(bus.get(), signal.put(), kMenuPath, kMenuInterface, "ItemsPropertiesUpdated");
      m = signal.get();
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(ia{sv})");
      for (ItemId item : dirty) {
        if (r < 0 || item >= entries.size()) continue;
        r = sd_bus_message_open_container(m, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<int32_t>(item + 1));
        if (r >= 0) r = appendProperties(m, static_cast<int>(item + 1), entries, {});
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_append(m, "a(ias)", 0);
      if (r >= 0) r = sd_bus_send(bus.get(), m, nullptr);
      if (r < 0) report("sending ItemsPropertiesUpdated", r);
    }
    if (icon && (r = sd_bus_emit_signal(bus.get(), kItemPath, kItemInterface, "NewIcon", "")) < 0)
      report("sending NewIcon", r);
    if (tip && (r = sd_bus_emit_signal(bus.get(), kItemPath, kItemInterface, "NewToolTip", "")) < 0)
      report("sending NewToolTip", r);
  }

  bool quitting() {
    std::lock_guard lock(tray.mu_);
    return tray.quitting_;
  }

  // Waits for the doorbell up to `timeoutMs` (-1: for ever) and empties it; false when waiting
  // failed.
  static bool waitDoorbell(int wakeFd, int busFd, short busEvents, int timeoutMs) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {busFd, busEvents, 0}};
    if (::poll(fds, busFd >= 0 ? 2 : 1, timeoutMs) < 0 && errno != EINTR) {
      report("waiting on the session bus", -errno);
      return false;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(wakeFd, &count, sizeof count);  // only empties the doorbell
    }
    return true;
  }

  // Answers the host and sends changes until quit() (true) or until the connection is lost
  // (false).
  bool serve(int wakeFd) {
    for (;;) {
      int r;
      while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
      }
      if (r < 0) {
        report("the session bus connection", r);
        return false;
      }
      if (quitting()) return true;
      sendChanges();
      if ((r = sd_bus_flush(bus.get())) < 0) {
        report("writing to the session bus", r);
        return false;
      }
      uint64_t until = UINT64_MAX;
      int timeout = -1;
      if (sd_bus_get_timeout(bus.get(), &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUs = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
        timeout = until <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60000));
      }
      if (!waitDoorbell(wakeFd, sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), timeout))
        return true;
    }
  }

  // After the bus dropped the connection (the bus restarted, or it threw the helper off): a
  // new one, the item published again and registered with the watcher, so that the icon comes
  // back. Tries with growing pauses until it succeeds (true) or quit() is called (false).
  bool comeBack(int wakeFd) {
    close();
    bool told = false;
    for (int pause = kReconnectFirstMs;; pause = std::min(pause * 2, kReconnectMaxMs)) {
      if (!waitDoorbell(wakeFd, -1, 0, pause) || quitting()) return false;
      if (Status s = open(); !s) {
        if (!told) reportFailure("tray: connecting to the session bus again failed; trying on", s.error());
        told = true;
        continue;
      }
      {
        // The host reads everything afresh from the new connection.
        std::lock_guard lock(tray.mu_);
        tray.dirty_.clear();
        tray.layoutDirty_ = tray.iconDirty_ = tray.tooltipDirty_ = false;
      }
      if (watcherPresent()) registerItem();
      reportFailure("tray: the session bus connection", "made again as " + name);
      return true;
    }
  }

  // The bus thread: serves until quit(), coming back to the bus each time it drops the
  // connection.
  void run(int wakeFd) {
    while (!serve(wakeFd) && comeBack(wakeFd)) {
    }
    // Leaving the bus drops the item's name: the watcher sees it go and the host removes the icon.
    close();
    {
      std::lock_guard lock(tray.mu_);
      tray.left_ = true;
    }
    tray.leftCv_.notify_all();
  }
};

namespace {

// The last argument of connect()'s registration, the Bus, reaches these handlers as their data
// pointer. Values marked CONST do not change while the item exists. IconPixmap and ToolTip lack
// the mark because setters change them, and NewIcon and NewToolTip announce it.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", SniTray::Bus::itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", SniTray::Bus::itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", SniTray::Bus::itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", SniTray::Bus::itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", SniTray::Bus::itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", SniTray::Bus::itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", SniTray::Bus::itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", SniTray::Bus::itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", SniTray::Bus::itemString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", SniTray::Bus::itemPixmap, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", SniTray::Bus::itemPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", SniTray::Bus::itemPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", SniTray::Bus::itemToolTip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", SniTray::Bus::itemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", SniTray::Bus::itemMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", SniTray::Bus::itemIgnored, 0),
    SD_BUS_METHOD("Activate", "ii", "", SniTray::Bus::itemIgnored, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", SniTray::Bus::itemIgnored, 0),
    SD_BUS_METHOD("Scroll", "is", "", SniTray::Bus::itemIgnored, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// The signatures must agree with what the handlers read and append. sd-bus checks the arguments of
// a call against them before the handler runs.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", SniTray::Bus::menuUint, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", SniTray::Bus::menuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", SniTray::Bus::menuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", SniTray::Bus::menuStrings, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", SniTray::Bus::getLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", SniTray::Bus::getGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", SniTray::Bus::getProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", SniTray::Bus::event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", SniTray::Bus::eventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", SniTray::Bus::aboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", SniTray::Bus::aboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

}  // namespace

Status SniTray::Bus::open() {
  UniqueBus fresh;
  int r = sd_bus_open_user(fresh.put());
  if (r < 0) return std::unexpected(errnoError("no session bus", -r));
  std::string freshName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                           std::to_string(connections + 1);
  auto step = [](const char* what, int rc) -> Status {
    if (rc >= 0) return ok();
    return std::unexpected(errnoError(std::string("tray: ") + what, -rc));
  };
  if (Status s = step("publishing the item",
                      sd_bus_add_object_vtable(fresh.get(), nullptr, kItemPath, kItemInterface, kItemVtable, this));
      !s)
    return s;
  if (Status s = step("publishing the menu",
                      sd_bus_add_object_vtable(fresh.get(), nullptr, kMenuPath, kMenuInterface, kMenuVtable, this));
      !s)
    return s;
  if (Status s = step("watching for the status notifier watcher",
                      sd_bus_add_match(fresh.get(), nullptr,
                                       "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                       "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                       "arg0='org.kde.StatusNotifierWatcher'",
                                       onWatcherOwner, this));
      !s)
    return s;
  if (Status s = step("taking the item's bus name", sd_bus_request_name(fresh.get(), freshName.c_str(), 0)); !s)
    return s;
  bus = std::move(fresh);
  name = std::move(freshName);
  ++connections;
  return ok();
}

// ---- SniTray -----------------------------------------------------------------------------------

SniTray::SniTray(EventHub& hub) : hub_(hub), bus_(std::make_unique<Bus>(*this)) {}

SniTray::~SniTray() {
  // quit() gives up waiting after a while, but the thread still uses this object and the Bus, so
  // it has to be joined before either is destroyed.
  quit();
  if (thread_.joinable()) thread_.join();
}

Status SniTray::connect() {
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_) return std::unexpected(errnoError("tray: eventfd", errno));
  return bus_->open();
}

bool SniTray::watcherPresent() { return bus_->watcherPresent(); }

void SniTray::start() {
  if (!bus_->bus || thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // The host reads the whole menu when it first asks; nothing is news to it yet.
    dirty_.clear();
    layoutDirty_ = iconDirty_ = tooltipDirty_ = false;
  }
  // Registered from here, so that a watcher that appears between this call and the bus
  // thread's first wait is caught by the match on its name.
  if (watcherPresent()) bus_->registerItem();
  // Under the lock, as quit() (on the event task) reads it there.
  std::lock_guard lock(mu_);
  thread_ = std::thread([this] { bus_->run(wakeFd_.get()); });
}

void SniTray::wake() {
  // An eventfd takes exactly eight bytes and adds them to its counter. Several rings before the
  // thread wakes merge into one, which is enough because the dirty marks say what to send.
  const uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);  // a full counter already rings
}

void SniTray::changed(ItemId item) {
  // The caller must hold mu_. The same item may be listed more than once, and the revision stays
  // as it is, because the values changed and not the layout.
  dirty_.push_back(item);
  wake();
}

ItemId SniTray::add(Entry e) {
  std::lock_guard lock(mu_);
  // Entries are only ever appended, and hiding one leaves it in place, so the index returned here
  // stays valid and the menu id derived from it does too.
  entries_.push_back(std::move(e));
  ++revision_;
  layoutDirty_ = true;
  wake();
  return static_cast<ItemId>(entries_.size() - 1);
}

void SniTray::setIcon(const IconImages& images) {
  std::lock_guard lock(mu_);
  icon_.assign(images.pixmaps.begin(), images.pixmaps.end());
  iconDirty_ = true;
  wake();
}

void SniTray::setTooltip(std::string_view text) {
  std::lock_guard lock(mu_);
  tooltip_ = text;
  tooltipDirty_ = true;
  wake();
}

ItemId SniTray::addItem(std::string_view title) { return add(Entry{Entry::Kind::Item, std::string(title)}); }

ItemId SniTray::addCheckbox(std::string_view title, bool checked) {
  return add(Entry{Entry::Kind::Checkbox, std::string(title), true, true, checked});
}

ItemId SniTray::addSeparator() { return add(Entry{Entry::Kind::Separator, {}}); }

void SniTray::setTitle(ItemId item, std::string_view title) {
  std::lock_guard lock(mu_);
  // An unknown item is ignored, and an unchanged title sends no signal to the host. The setters
  // below follow the same pattern.
  if (item >= entries_.size() || entries_[item].label == title) return;
  entries_[item].label = title;
  changed(item);
}

void SniTray::disable(ItemId item) {
  std::lock_guard lock(mu_);
  if (item >= entries_.size() || !entries_[item].enabled) return;
  entries_[item].enabled = false;
  changed(item);
}

void SniTray::hide(ItemId item) {
  std::lock_guard lock(mu_);
  if (item >= entries_.size() || !entries_[item].visible) return;
  // The host learns this through the "visible" property. The entry keeps its place in the list, so
  // show() brings it back where it was without a new layout.
  entries_[item].visible = false;
  changed(item);
}

void SniTray::show(ItemId item) {
  std::lock_guard lock(mu_);
  if (item >= entries_.size() || entries_[item].visible) return;
  entries_[item].visible = true;
  changed(item);
}

void SniTray::setChecked(ItemId item, bool on) {
  std::lock_guard lock(mu_);
  if (item >= entries_.size() || entries_[item].checked == on) return;
  // A click does not change the mark by itself: click() only offers the pick to the hub, and the
  // host sees a new mark after this call.
  entries_[item].checked = on;
  changed(item);
}

bool SniTray::checked(ItemId item) const {
  std::lock_guard lock(mu_);
  return item < entries_.size() && entries_[item].checked;
}

void SniTray::quit() {
  std::unique_lock lock(mu_);
  if (quitting_) return;
  quitting_ = true;
  if (!thread_.joinable()) {
    lock.unlock();
    bus_->close();
    return;
  }
  wake();
  const bool left = leftCv_.wait_for(lock, std::chrono::seconds(2), [this] { return left_; });
  lock.unlock();
  // The bus thread has done its last work: joined here, so that the process (which ends right
  // after Quit) leaves no thread unjoined.
  if (left && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace mirel::tray
