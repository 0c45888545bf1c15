/*
 * Gives the DNS double its settings, its log, its list of violations and the memory it hands to
 * the program. Settings come from environment variables, and notes and violations go to an
 * optional log file. Each record or instance is built as one heap block that holds the structure
 * and its strings, and AllocateBlock enters it in a table with its kind. ReleaseBlock checks
 * against that table, so a wrong or repeated free becomes a recorded violation instead of heap
 * damage. One lock guards the table and the kept violations, while two atomic counters can be read
 * without it.
 */
#include "double_support.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <unordered_map>

namespace zelko::dns_double {

namespace {

// Strings read from the program's own structures; longer ones are cut here.
constexpr std::size_t kMaxCopiedChars = 1024;
// Past this number the texts are no longer kept, but each violation is still counted and logged.
constexpr std::size_t kMaxKeptViolations = 256;
// Freed blocks are overwritten first, so that a program that reads one after DnsFree sees
// rubbish rather than the old answer.
constexpr int kFreedFill = 0xDD;

// Never destroyed: completions may run on the double's threads while the process exits.
struct State {
  // Guards both blocks and violations. It cannot be taken twice by one thread, so code that holds
  // it must not call Violation or the block functions.
  SRWLOCK lock = SRWLOCK_INIT;
  // Holds the blocks handed out and not yet released, by address, with the kind they must be freed
  // as.
  std::unordered_map<const void*, BlockKind> blocks;
  std::vector<std::string> violations;
};
// Read at the end of the process without the lock, which a thread killed by the exit may hold.
std::atomic<long> g_outstanding{0};
std::atomic<long> g_violations{0};

State& TheState() {
  static State* const state = new State();
  return *state;
}

// An unset variable, an empty one and one too long for the buffer all give nullopt. When the
// buffer is too small the call returns the size needed, which is why 1024 or more counts as
// failure.
std::optional<std::string> Environment(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 1024);
  if (length == 0 || length >= 1024) return std::nullopt;
  return WideToUtf8(std::wstring_view(buffer, length));
}

// Accepts plain decimal digits only, with no sign or spaces, and bounds that include low and high.
// "120" builds up as 1, 12, 120.
std::optional<DWORD> EnvironmentNumber(const wchar_t* name, DWORD low, DWORD high) {
  const auto text = Environment(name);
  // Nine digits give at most 999999999, which fits a DWORD, so the multiplication below cannot
  // overflow.
  if (!text || text->empty() || text->size() > 9) return std::nullopt;
  DWORD value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<DWORD>(c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Text longer than 2047 characters is cut; vsnprintf still terminates the buffer.
std::string Format(const char* format, std::va_list arguments) {
  char buffer[2048];
  std::vsnprintf(buffer, sizeof(buffer), format, arguments);
  return buffer;
}

void WriteLine(HANDLE handle, const std::string& line) {
  // A process without a console or redirected output can have no standard error handle; the line
  // is then dropped.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void Emit(const std::string& text, bool to_stderr) {
  // Joined into one string first, so that a single WriteFile carries the whole line and another
  // thread's output cannot land in the middle.
  const std::string line = "dnsapi double: " + text + "\n";
  if (to_stderr) WriteLine(::GetStdHandle(STD_ERROR_HANDLE), line);
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"ZELKO_DNS_DOUBLE_LOG", path, MAX_PATH);
  // No log is written when the variable is unset or the path does not fit. A file that cannot be
  // opened is passed over in the same way.
  if (length == 0 || length >= MAX_PATH) return;
  // Opened for each line: lines of several threads and processes append whole.
  HANDLE file = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  WriteLine(file, line);
  ::CloseHandle(file);
}

// Looks at no more than kMaxCopiedChars characters, so a string of 1500 is cut to 1024 and a
// missing terminator does not let the scan run on. The pointer must not be null; OptionalCopy
// handles that case.
std::wstring BoundedCopy(const wchar_t* text) {
  return std::wstring(text, ::wcsnlen(text, kMaxCopiedChars));
}

// Keeps a null pointer distinct from an empty string, so that MakeInstance can later reproduce
// either.
std::optional<std::wstring> OptionalCopy(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  return BoundedCopy(text);
}

// Offsets into one block: measured first, filled after the block is allocated.
class Layout {
 public:
  // Rounds the running size up to the alignment and returns that as the offset. With size_ 13 and
  // align 8, (13 + 7) / 8 * 8 gives 16, while a size of 16 stays 16.
  std::size_t Add(std::size_t bytes, std::size_t align) {
    size_ = (size_ + align - 1) / align * align;
    const std::size_t at = size_;
    size_ += bytes;
    return at;
  }
  // Counts the terminator too: "abc" takes 8 bytes with Windows' two-byte wchar_t.
  std::size_t AddString(const std::wstring& text) {
    return Add((text.size() + 1) * sizeof(wchar_t), alignof(wchar_t));
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Copies the terminator as well, so the offset must come from AddString for this same text or the
// copy would run into what follows.
wchar_t* PlaceString(void* block, std::size_t offset, const std::wstring& text) {
  auto* out = reinterpret_cast<wchar_t*>(static_cast<char*>(block) + offset);
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return out;
}

// Puts the record at offset zero and the strings behind it in one block, so freeing the record
// frees its names too. The pointers are appended to placed in the order of strings; callers rely
// on this to find the owner name at index 0.
DNS_RECORDW* NewRecord(std::size_t fixed_bytes, const std::vector<std::wstring>& strings,
                       std::vector<wchar_t*>& placed) {
  Layout layout;
  layout.Add(fixed_bytes, alignof(DNS_RECORDW));
  std::vector<std::size_t> offsets;
  for (const auto& text : strings) offsets.push_back(layout.AddString(text));
  void* block = AllocateBlock(BlockKind::kRecordW, layout.size());
  if (block == nullptr) return nullptr;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    placed.push_back(PlaceString(block, offsets[i], strings[i]));
  }
  return static_cast<DNS_RECORDW*>(block);
}

// Leaves pNext alone: the block arrives zeroed, so a new record ends its list until it is linked
// to another.
void FillHeader(DNS_RECORDW* record, wchar_t* owner, WORD type, WORD data_length, DWORD ttl) {
  record->pName = owner;
  record->wType = type;
  record->wDataLength = data_length;
  record->Flags.S.Section = DnsSectionAnswer;
  record->Flags.S.CharSet = DnsCharSetUnicode;
  record->dwTtl = ttl;
}

// mDNS's usual lifetimes: 75 minutes for PTR and TXT, 2 minutes for SRV and addresses.
constexpr DWORD kLongTtlS = 4500;
constexpr DWORD kShortTtlS = 120;

}  // namespace

// Reads the environment anew on each call. A number that is missing, malformed or out of range
// leaves the default from Settings in place.
Settings ReadSettings() {
  Settings settings;
  if (auto port = EnvironmentNumber(L"ZELKO_DNS_DOUBLE_PORT", 1, 65535)) {
    settings.port = static_cast<std::uint16_t>(*port);
  }
  if (auto order = Environment(L"ZELKO_DNS_DOUBLE_ORDER")) {
    if (*order == "all-at-once") {
      settings.order = Order::kAllAtOnce;
    } else if (*order == "resolve-never") {
      settings.order = Order::kResolveNever;
    } else if (*order == "cancel-race") {
      settings.order = Order::kCancelRace;
    } else if (*order != "ptr-first") {
      // settings.order is left as it was; the note is there so that a misspelt value shows up in
      // the log.
      Note("unknown ZELKO_DNS_DOUBLE_ORDER %s; ptr-first it is", order->c_str());
    }
  }
  if (auto race = Environment(L"ZELKO_DNS_DOUBLE_RACE")) {
    // Any other value is ignored without a note.
    if (*race == "before") settings.race = RaceSide::kBefore;
    if (*race == "after") settings.race = RaceSide::kAfter;
  }
  if (auto final_callback = EnvironmentNumber(L"ZELKO_DNS_DOUBLE_CANCEL_CALLBACK", 0, 1)) {
    settings.final_browse_callback = *final_callback == 1;
  }
  if (auto timeout = EnvironmentNumber(L"ZELKO_DNS_DOUBLE_RESOLVE_TIMEOUT_MS", 1, 600000)) {
    settings.resolve_timeout_ms = *timeout;
  }
  // Comparing with an optional that holds 1 makes an unset or invalid variable false, just like 0.
  settings.early = EnvironmentNumber(L"ZELKO_DNS_DOUBLE_EARLY", 0, 1) == std::optional<DWORD>(1);
  settings.concurrent =
      EnvironmentNumber(L"ZELKO_DNS_DOUBLE_CONCURRENT", 0, 1) == std::optional<DWORD>(1);
  return settings;
}

void Note(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::string text = Format(format, arguments);
  va_end(arguments);
  // The variable is read for each note, so a test can switch the output on while running; only the
  // exact value 1 does so.
  Emit(text, Environment(L"ZELKO_DNS_DOUBLE_VERBOSE") == std::optional<std::string>("1"));
}

// Takes state.lock itself, so callers must have let go of it. The lock is dropped again before
// Emit, so that slow file output does not hold up allocations on other threads.
void Violation(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::string text = Format(format, arguments);
  va_end(arguments);
  {
    State& state = TheState();
    Lock lock(state.lock);
    ++g_violations;
    if (state.violations.size() < kMaxKeptViolations) state.violations.push_back(text);
  }
  Emit("VIOLATION: " + text, true);
}

// Gives the kept texts in the order they were recorded, each ended by a newline; with none the
// result is empty.
std::string ViolationsText() {
  State& state = TheState();
  Lock lock(state.lock);
  std::string text;
  for (const auto& line : state.violations) text += line + "\n";
  return text;
}

long ViolationCount() { return g_violations; }

// The memory is zeroed, and the builders below depend on it: fields and pointers they do not set
// read as zero or null. A failed allocation returns null and is neither entered nor counted.
void* AllocateBlock(BlockKind kind, std::size_t size) {
  void* block = ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size);
  if (block == nullptr) return nullptr;
  State& state = TheState();
  Lock lock(state.lock);
  state.blocks[block] = kind;
  ++g_outstanding;
  return block;
}

// Frees a block only if it is in the table under the same kind. A null pointer, a foreign pointer
// and a second free are all reported as unknown; a wrong kind is reported and the block stays
// allocated, so the right call can still free it.
bool ReleaseBlock(void* block, BlockKind kind, const char* function) {
  // Indexed by the numeric value of BlockKind, so the order here has to follow the enum.
  static const char* const kNames[] = {"a DNS_RECORDW", "a DNS_RECORDA", "a DNS_SERVICE_INSTANCE"};
  std::optional<BlockKind> found_kind;
  {
    State& state = TheState();
    Lock lock(state.lock);
    const auto found = state.blocks.find(block);
    if (found != state.blocks.end()) {
      found_kind = found->second;
      if (found_kind == kind) {
        // Taken out of the table before HeapFree: once freed, the address may be handed to another
        // thread's AllocateBlock, and erasing later would remove that new entry.
        state.blocks.erase(found);
        --g_outstanding;
      }
    }
  }
  // Reported only after the scope above has released the lock, because Violation takes it again.
  if (!found_kind) {
    Violation("%s(%p): not a block the double handed out, or freed already", function, block);
    return false;
  }
  if (*found_kind != kind) {
    Violation("%s(%p): the block is %s, not %s", function, block,
              kNames[static_cast<int>(*found_kind)], kNames[static_cast<int>(kind)]);
    return false;
  }
  // The table keeps no sizes, so the heap is asked; -1 means it could not tell, and then the block
  // is freed without the fill.
  const SIZE_T size = ::HeapSize(::GetProcessHeap(), 0, block);
  if (size != static_cast<SIZE_T>(-1)) std::memset(block, kFreedFill, size);
  ::HeapFree(::GetProcessHeap(), 0, block);
  return true;
}

// Gives nullopt for an address that was never handed out or is already freed. The answer holds
// only as long as no other thread releases the block.
std::optional<BlockKind> KindOfBlock(const void* block) {
  State& state = TheState();
  Lock lock(state.lock);
  const auto found = state.blocks.find(block);
  if (found == state.blocks.end()) return std::nullopt;
  return found->second;
}

long OutstandingBlocks() { return g_outstanding; }

std::wstring Utf8ToWide(std::string_view text) {
  // An empty text has to return here, since the conversion call treats a length of zero as an
  // error.
  if (text.empty()) return {};
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

// Mirror of Utf8ToWide with the same measuring pass; here the single character "é" needs 2 bytes.
std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                        nullptr, nullptr);
  return out;
}

DNS_RECORDW* MakePtrRecord(const std::wstring& owner, const std::wstring& target) {
  std::vector<wchar_t*> placed;
  DNS_RECORDW* record = NewRecord(sizeof(DNS_RECORDW), {owner, target}, placed);
  if (record == nullptr) return nullptr;
  // The data length covers the PTR structure with its pointer, not the characters of the name it
  // points to.
  FillHeader(record, placed[0], DNS_TYPE_PTR, sizeof(DNS_PTR_DATAW), kLongTtlS);
  record->Data.PTR.pNameHost = placed[1];
  return record;
}

DNS_RECORDW* MakeSrvRecord(const std::wstring& owner, const std::wstring& target,
                           std::uint16_t port) {
  std::vector<wchar_t*> placed;
  DNS_RECORDW* record = NewRecord(sizeof(DNS_RECORDW), {owner, target}, placed);
  if (record == nullptr) return nullptr;
  FillHeader(record, placed[0], DNS_TYPE_SRV, sizeof(DNS_SRV_DATAW), kShortTtlS);
  record->Data.SRV.pNameTarget = placed[1];
  record->Data.SRV.wPort = port;
  record->Data.SRV.wPriority = 0;
  record->Data.SRV.wWeight = 0;
  return record;
}

// Sizes the record for its number of strings. On 64-bit Windows the array starts at offset 8 of
// the TXT data, so three strings need 8 + 3 * 8 = 32 data bytes.
DNS_RECORDW* MakeTxtRecord(const std::wstring& owner, const std::vector<std::wstring>& strings) {
  // DNS_TXT_DATAW ends in an array of one pointer that is as long as the record needs.
  const std::size_t data_bytes =
      offsetof(DNS_TXT_DATAW, pStringArray) + strings.size() * sizeof(PWSTR);
  // With few strings the TXT data is smaller than the record's data union; taking the larger size
  // keeps a full DNS_RECORDW readable, while many strings extend the block beyond it.
  const std::size_t fixed = std::max(sizeof(DNS_RECORDW), offsetof(DNS_RECORDW, Data) + data_bytes);
  // The owner goes first, so string i ends up at placed[i + 1].
  std::vector<std::wstring> all{owner};
  all.insert(all.end(), strings.begin(), strings.end());
  std::vector<wchar_t*> placed;
  DNS_RECORDW* record = NewRecord(fixed, all, placed);
  if (record == nullptr) return nullptr;
  FillHeader(record, placed[0], DNS_TYPE_TEXT, static_cast<WORD>(data_bytes), kLongTtlS);
  record->Data.TXT.dwStringCount = static_cast<DWORD>(strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) {
    record->Data.TXT.pStringArray[i] = placed[i + 1];
  }
  return record;
}

DNS_RECORDW* MakeARecordW(const std::wstring& owner, IP4_ADDRESS address) {
  std::vector<wchar_t*> placed;
  DNS_RECORDW* record = NewRecord(sizeof(DNS_RECORDW), {owner}, placed);
  if (record == nullptr) return nullptr;
  FillHeader(record, placed[0], DNS_TYPE_A, sizeof(DNS_A_DATA), kShortTtlS);
  // Stored as given, with no change of byte order.
  record->Data.A.IpAddress = address;
  return record;
}

// The name sits directly behind the structure; chars need no alignment, so no Layout is used. The
// owner's bytes are copied unconverted, and charset only labels them. The block must be released
// as kRecordA.
DNS_RECORDA* MakeARecordA(const std::string& owner, IP4_ADDRESS address, DNS_CHARSET charset) {
  const std::size_t bytes = sizeof(DNS_RECORDA) + owner.size() + 1;
  auto* record = static_cast<DNS_RECORDA*>(AllocateBlock(BlockKind::kRecordA, bytes));
  if (record == nullptr) return nullptr;
  char* name = reinterpret_cast<char*>(record + 1);
  std::memcpy(name, owner.c_str(), owner.size() + 1);
  record->pName = name;
  record->wType = DNS_TYPE_A;
  record->wDataLength = sizeof(DNS_A_DATA);
  record->Flags.S.Section = DnsSectionAnswer;
  record->Flags.S.CharSet = charset;
  record->dwTtl = kShortTtlS;
  record->Data.A.IpAddress = address;
  return record;
}

// Works in two passes: the first reserves offsets for every part, the second fills the allocated
// block in the same terms. values must have at least as many entries as keys, because the count is
// taken from keys alone.
PDNS_SERVICE_INSTANCE MakeInstance(const InstanceData& data) {
  const std::size_t count = data.keys.size();
  Layout layout;
  layout.Add(sizeof(DNS_SERVICE_INSTANCE), alignof(DNS_SERVICE_INSTANCE));
  const std::size_t keys_at = layout.Add(count * sizeof(PWSTR), alignof(PWSTR));
  const std::size_t values_at = layout.Add(count * sizeof(PWSTR), alignof(PWSTR));
  // Room for both addresses is reserved even when they are absent; only the pointers, set further
  // down, tell the program which one is there.
  const std::size_t ipv6_at = layout.Add(sizeof(IP6_ADDRESS), alignof(IP6_ADDRESS));
  const std::size_t ipv4_at = layout.Add(sizeof(IP4_ADDRESS), alignof(IP4_ADDRESS));
  const auto string_at = [&](const std::optional<std::wstring>& text) {
    // Zero stands for an absent string. It cannot be a real offset, since the structure itself
    // starts there, and the filling pass tests the optional before using it.
    return text ? layout.AddString(*text) : 0;
  };
  const std::size_t name_at = string_at(data.name);
  const std::size_t host_at = string_at(data.host);
  std::vector<std::size_t> key_at;
  std::vector<std::size_t> value_at;
  for (std::size_t i = 0; i < count; ++i) {
    key_at.push_back(string_at(data.keys[i]));
    value_at.push_back(string_at(data.values[i]));
  }
  void* block = AllocateBlock(BlockKind::kInstance, layout.size());
  if (block == nullptr) return nullptr;
  char* base = static_cast<char*>(block);
  auto* instance = static_cast<DNS_SERVICE_INSTANCE*>(block);
  if (data.name) instance->pszInstanceName = PlaceString(block, name_at, *data.name);
  if (data.host) instance->pszHostName = PlaceString(block, host_at, *data.host);
  if (data.ipv4) {
    instance->ip4Address = reinterpret_cast<IP4_ADDRESS*>(base + ipv4_at);
    *instance->ip4Address = *data.ipv4;
  }
  if (data.ipv6) {
    instance->ip6Address = reinterpret_cast<IP6_ADDRESS*>(base + ipv6_at);
    *instance->ip6Address = *data.ipv6;
  }
  instance->wPort = data.port;
  instance->wPriority = data.priority;
  instance->wWeight = data.weight;
  instance->dwPropertyCount = static_cast<DWORD>(count);
  // Without properties both array pointers stay null.
  if (count > 0) {
    instance->keys = reinterpret_cast<PWSTR*>(base + keys_at);
    instance->values = reinterpret_cast<PWSTR*>(base + values_at);
    for (std::size_t i = 0; i < count; ++i) {
      if (data.keys[i]) instance->keys[i] = PlaceString(block, key_at[i], *data.keys[i]);
      // An absent value leaves a null entry, which differs from a pointer to an empty string.
      if (data.values[i]) instance->values[i] = PlaceString(block, value_at[i], *data.values[i]);
    }
  }
  instance->dwInterfaceIndex = data.interface_index;
  return instance;
}

// Copies everything out of the instance, so the result no longer depends on the caller's memory
// and can be given to MakeInstance to build a new block.
InstanceData CopyInstance(const DNS_SERVICE_INSTANCE& instance) {
  InstanceData data;
  data.name = OptionalCopy(instance.pszInstanceName);
  data.host = OptionalCopy(instance.pszHostName);
  if (instance.ip4Address != nullptr) data.ipv4 = *instance.ip4Address;
  if (instance.ip6Address != nullptr) data.ipv6 = *instance.ip6Address;
  data.port = instance.wPort;
  data.priority = instance.wPriority;
  data.weight = instance.wWeight;
  // Limits how far a wrong dwPropertyCount can make the loop read; properties beyond the limit are
  // dropped.
  const DWORD count = std::min<DWORD>(instance.dwPropertyCount, kMaxCopiedProperties);
  for (DWORD i = 0; i < count; ++i) {
    // Each pass adds one entry to keys and one to values, even when an array or an entry is null,
    // so both keep the equal length that MakeInstance needs.
    data.keys.push_back(instance.keys != nullptr ? OptionalCopy(instance.keys[i]) : std::nullopt);
    data.values.push_back(instance.values != nullptr ? OptionalCopy(instance.values[i])
                                                     : std::nullopt);
  }
  data.interface_index = instance.dwInterfaceIndex;
  return data;
}

}  // namespace zelko::dns_double
