// Pastes the files on the clipboard as the Windows file manager does with virtual files: reads
// "FileGroupDescriptorW" from the OLE clipboard, then each file's "FileContents" stream by its
// index, and makes the folders and files under the target folder.
//
//   zelko_test_paste_files.exe TARGET-FOLDER
//
// The target folder is made when missing; files in it are never overwritten. Prints
// "folder <name>" or "file <name> <size>" (UTF-8, "\" between components) for each item made;
// any failure is reported on stderr and ends the program with exit code 1, leaving what was made
// so far.

#include <objidl.h>
#include <ole2.h>
#include <shlobj.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Two passes: the first call asks for the number of bytes, the second fills the string. As the
// length is given, no terminator is counted. Empty text returns early because the call fails for a
// length of 0.
std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), length,
                      nullptr, nullptr);
  return out;
}

// Returns the exit code, so a caller can report and leave in one statement. Failures without an
// HRESULT print hr=0.
int Fail(const std::string& message, HRESULT hr = S_OK) {
  std::fprintf(stderr, "paste_files: %s (hr=%lx)\n", message.c_str(),
               static_cast<unsigned long>(hr));
  return 1;
}

// The paster's own guard: a name from the clipboard must stay below the target folder.
bool IsSafeRelativeName(const std::wstring& name) {
  if (name.empty() || name.front() == L'\\' || name.back() == L'\\') return false;
  // A colon could name a drive or a stream, and "/" is a separator that the split below does not
  // know: "a/../b" would pass as a single part.
  if (name.find_first_of(L":/") != std::wstring::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    // Without a further backslash, find gives npos and min makes it the name's end; start then
    // passes size() and ends the loop. In "a\..\b" the parts are "a" at 0 and ".." at 2, where the
    // name is refused.
    const std::size_t end = std::min(name.find(L'\\', start), name.size());
    const std::wstring part = name.substr(start, end - start);
    if (part.empty() || part == L"." || part == L"..") return false;
    start = end + 1;
  }
  return true;
}

// Owns one reference to the data object, so that each early return of Paste releases it. Copying
// is off because two owners would release it twice.
class Scope {
 public:
  explicit Scope(IDataObject* object) : object_(object) {}
  ~Scope() {
    if (object_) object_->Release();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  IDataObject* object_;
};

int CopyStream(IStream* stream, const std::wstring& path, ULONGLONG* copied) {
  // CREATE_NEW fails when the name exists; this is what protects files already in the target.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("cannot create " + Utf8(path));
  std::vector<char> buffer(64 * 1024);
  int status = 0;
  for (;;) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
    if (FAILED(hr)) {
      status = Fail("read of " + Utf8(path) + " failed", hr);
      break;
    }
    // A read of 0 bytes marks the end. A short read does not, as a stream may hand out less than
    // the buffer holds.
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(file, buffer.data(), got, &put, nullptr) || put != got) {
      status = Fail("write of " + Utf8(path) + " failed");
      break;
    }
    *copied += got;
  }
  // Failures break out of the loop instead of returning, so the handle is closed on those paths
  // too. A partly written file stays.
  CloseHandle(file);
  return status;
}

int Paste(const std::wstring& target) {
  IDataObject* object = nullptr;
  HRESULT hr = OleGetClipboard(&object);
  if (FAILED(hr) || !object) return Fail("OleGetClipboard failed", hr);
  Scope object_scope(object);

  // The index -1 asks for the data as a whole; the contents are later asked for item by item.
  FORMATETC descriptor_format = {
      static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_FILEDESCRIPTORW)), nullptr,
      DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  hr = object->GetData(&descriptor_format, &medium);
  if (FAILED(hr) || medium.tymed != TYMED_HGLOBAL) return Fail("no file descriptors", hr);
  std::vector<FILEDESCRIPTORW> items;
  {
    const SIZE_T size = GlobalSize(medium.hGlobal);
    const auto* group = static_cast<const FILEGROUPDESCRIPTORW*>(GlobalLock(medium.hGlobal));
    const SIZE_T header = offsetof(FILEGROUPDESCRIPTORW, fgd);
    // The order counts: the size must cover the header before cItems is read and before the
    // subtraction, which would wrap around. Dividing the room left avoids a product of count and
    // size that could overflow.
    bool fits =
        group && size >= header && (size - header) / sizeof(FILEDESCRIPTORW) >= group->cItems;
    // Copied out, since the block is unlocked and released before the items are used and before a
    // misfit is reported.
    if (fits) items.assign(group->fgd, group->fgd + group->cItems);
    if (group) GlobalUnlock(medium.hGlobal);
    ReleaseStgMedium(&medium);
    if (!fits) return Fail("descriptor block shorter than its count");
  }

  const CLIPFORMAT contents_format =
      static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_FILECONTENTS));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FILEDESCRIPTORW& item = items[i];
    // cFileName is a fixed array of MAX_PATH characters, so a length of MAX_PATH means that no
    // terminator was found in it.
    const std::size_t length = wcsnlen(item.cFileName, MAX_PATH);
    if (length == MAX_PATH) return Fail("name without terminator at item " + std::to_string(i));
    const std::wstring name(item.cFileName, length);
    if (!IsSafeRelativeName(name)) return Fail("unsafe name " + Utf8(name));
    const std::wstring path = target + L"\\" + name;
    // dwFileAttributes counts only if the flag says it was filled in; without the flag the item is
    // taken for a file.
    const bool folder =
        (item.dwFlags & FD_ATTRIBUTES) && (item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (folder) {
      // A folder already there is accepted. Missing parents are not made, so a source has to list
      // a folder before the items in it.
      if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Fail("cannot create folder " + Utf8(name));
      std::printf("folder %s\n", Utf8(name).c_str());
      std::fflush(stdout);
      continue;
    }
    // The stream is picked by the item's place in the descriptor list, folders counted.
    FORMATETC format = {contents_format, nullptr, DVASPECT_CONTENT, static_cast<LONG>(i),
                        TYMED_ISTREAM};
    STGMEDIUM contents{};
    hr = object->GetData(&format, &contents);
    if (FAILED(hr) || contents.tymed != TYMED_ISTREAM || !contents.pstm)
      return Fail("no contents for " + Utf8(name), hr);
    ULONGLONG copied = 0;
    const int status = CopyStream(contents.pstm, path, &copied);
    // Released before the status is looked at, so a failed copy gives the stream back too.
    ReleaseStgMedium(&contents);
    if (status != 0) return status;
    if (item.dwFlags & FD_FILESIZE) {
      // Widened before the shift, which would not fit in 32 bits: high 1 and low 5 make
      // 4294967301.
      const ULONGLONG declared =
          (static_cast<ULONGLONG>(item.nFileSizeHigh) << 32) | item.nFileSizeLow;
      if (declared != copied)
        return Fail("size of " + Utf8(name) + " is " + std::to_string(copied) + ", declared " +
                    std::to_string(declared));
    }
    std::printf("file %s %llu\n", Utf8(name).c_str(), static_cast<unsigned long long>(copied));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelko_test_paste_files TARGET-FOLDER\n");
    return 2;
  }
  const HRESULT hr = OleInitialize(nullptr);
  if (FAILED(hr)) return Fail("OleInitialize failed", hr);
  // Trailing separators are cut because names are joined on with a backslash. Three characters or
  // fewer stay, so "C:\" does not turn into "C:", the drive's current folder.
  std::wstring target = argv[1];
  while (target.size() > 3 && (target.back() == L'\\' || target.back() == L'/')) target.pop_back();
  if (!CreateDirectoryW(target.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    OleUninitialize();
    return Fail("cannot create the target folder");
  }
  // Paste has released the data object by the time it returns, so OLE is shut down after its last
  // use.
  const int status = Paste(target);
  OleUninitialize();
  return status;
}
