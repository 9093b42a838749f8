/*
 * Checks, converts and normalizes paths on their way between UTF-8 texts and the platform, and
 * asks the system what stands at them. The Windows and POSIX branches define the same functions;
 * the code outside them works on either. A failure mostly ends as a PathError whose message is
 * built from DisplayText or DisplayPath plus SystemErrorText, so a name that cannot be converted
 * can still be reported. On Windows KindOfEntry picks the name form through SystemPath, then
 * queries attributes, then the memo, and opens the entry only if those leave its kind unsettled.
 * The memo's fields are the only state kept between calls, each access under its mutex.
 */
#include "python_bridge/text_paths.h"

#include <climits>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>

#include <cerrno>
#endif

namespace korvel {
namespace {

// The texts of the failures, the words before the path or text they name.
constexpr char kHoldsNul[] = "Path text holds a NUL character: ";
constexpr char kCannotMakeAbsolute[] = "Cannot make the path absolute: ";
constexpr char kCannotExamine[] = "Cannot examine ";
#if defined(_WIN32)
constexpr char kNotUtf8[] = "Path text is not valid UTF-8: ";
constexpr char kNotUnicode[] = "Path is not valid Unicode: ";
constexpr char kTooLong[] = "Path text is too long to convert: ";
constexpr char kUnknownSystemError[] = "system error ";
// "Python cannot import from <path>: <why>"
constexpr char kPythonCannotImport[] = "Python cannot import from ";
// Follows the path in the message that kPythonCannotImport begins.
constexpr char kOnlyExtendedForm[] =
    ": Windows reaches it only by its extended-length form (\\\\?\\), "
    "which CPython does not use. A path of 260 characters or more needs "
    "Windows' long paths (LongPathsEnabled, and longPathAware in the app's "
    "manifest), or a shorter folder";
#endif

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Writes exactly `digits` hex digits, highest first, so leading zeros stay and bits above them are
// dropped. With 0x0A and 2 digits the shifts are 4 and 0, which gives "0A".
void AppendEscaped(std::string& out, const char* prefix, uint32_t value,
                   int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

// The length of the valid UTF-8 sequence that starts `text` at `at`, as
// Python's strict decoder takes it (no overlong forms, no surrogates,
// nothing past U+10FFFF); 0 when there is none.
size_t Utf8SequenceAt(std::string_view text, size_t at) {
  // Plain char may be signed; without the cast a byte such as 0xC3 would compare as a negative
  // number in the range tests below.
  const auto byte = [&text](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  size_t length;
  // These bounds apply to the second byte alone. Narrowing them for four particular lead bytes is
  // what rules out overlong forms, surrogates and values that are too large; later bytes need only
  // be 0x80 to 0xBF.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII;
    // they fall through to the final 0.
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 80 to E0 9F would encode values below U+0800, which fit in two bytes.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 would begin U+D800, the first surrogate.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 80 to F0 8F would encode values below U+10000, which fit in three bytes.
    if (lead == 0xF0) low = 0x90;
    // F4 90 would begin U+110000, one past the last code point.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid. The subtraction cannot wrap as
  // long as `at` lies inside the text, which the first byte read already requires.
  if (length > text.size() - at) return 0;
  for (size_t k = 1; k < length; ++k) {
    const uint8_t next = byte(at + k);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
      return 0;
    }
  }
  return length;
}

#if defined(_WIN32)

// UTF-16 as UTF-8, never failing: an unpaired surrogate is written as
// \uXXXX and a NUL as \x00.
std::string DisplayWide(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    // A pair is joined only when a high surrogate is directly followed by a low one; the length
    // test comes before the look ahead, so a high surrogate in last place is treated as unpaired.
    uint32_t unit = static_cast<uint16_t>(wide[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() &&
        static_cast<uint16_t>(wide[i + 1]) >= 0xDC00 &&
        static_cast<uint16_t>(wide[i + 1]) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i consumes the low
      // surrogate, so the loop does not meet it again as an unpaired one.
      unit = 0x10000 + ((unit - 0xD800) << 10) +
             (static_cast<uint16_t>(wide[++i]) - 0xDC00);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendEscaped(out, "\\u", unit, 4);
      continue;
    }
    // A raw NUL would end the message early for a reader of what(), which returns a C string.
    if (unit == 0) {
      out += "\\x00";
    } else if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else if (unit < 0x800) {
      // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
      out += static_cast<char>(0xC0 | (unit >> 6));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else if (unit < 0x10000) {
      // U+20AC becomes E2 82 AC, with 4, 6 and 6 bits in the three bytes.
      out += static_cast<char>(0xE0 | (unit >> 12));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (unit >> 18));
      out += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return out;
}

// Call it directly after the call that failed: other system calls, including those made while a
// message is built, may replace the thread's last error.
std::error_code LastError() {
  return std::error_code(static_cast<int>(GetLastError()),
                         std::system_category());
}

// Status-query failures that mean nothing is at the path.
bool IsAbsenceError(DWORD error) {
  // Errors listed here turn into kAbsent in KindOfNamedEntry; others lead to an exception. Adding
  // one therefore makes that failure look like a missing entry.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_NETNAME_DELETED:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Whether `text` begins as a path of the device namespace does (\\?\ or
// \\.\, either slash), which the system takes as it stands.
bool IsDeviceNamespacePath(std::wstring_view text) {
  return text.size() >= 4 && IsSeparator(text[0]) && IsSeparator(text[1]) &&
         (text[2] == L'?' || text[2] == L'.') && IsSeparator(text[3]);
}

// Whether `text` is a share's path (\\server\share\..., either slash).
bool IsSharePath(std::wstring_view text) {
  // Only the start is looked at, so "\\s" already counts. The third character must not be a
  // separator, and "\\?\" and "\\.\" are left to the device test.
  return text.size() >= 3 && IsSeparator(text[0]) && IsSeparator(text[1]) &&
         !IsSeparator(text[2]) && !IsDeviceNamespacePath(text);
}

#endif

[[noreturn]] void ThrowCannotExamine(const std::filesystem::path& path,
                                     const std::error_code& code) {
  throw PathError(
      code, kCannotExamine + DisplayPath(path) + ": " + SystemErrorText(code));
}

void ThrowIfHoldsNul(const std::string& text) {
  // Searches the whole std::string, not just up to its first NUL. No system call has failed at
  // this point, so the error code is chosen by hand.
  if (text.find('\0') == std::string::npos) return;
#if defined(_WIN32)
  const std::error_code code(ERROR_INVALID_NAME, std::system_category());
#else
  const std::error_code code =
      std::make_error_code(std::errc::invalid_argument);
#endif
  throw PathError(code, kHoldsNul + DisplayText(text));
}

}  // namespace

// The base class keeps the code for code(); its own what() text is replaced by message_.
PathError::PathError(const std::error_code& code, std::string message)
    : std::system_error(code), message_(std::move(message)) {}

const char* PathError::what() const noexcept { return message_.c_str(); }

std::string DisplayText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // NUL is valid one-byte UTF-8, so it has to be forced into the escaping branch.
    const size_t length = text[i] == '\0' ? 0 : Utf8SequenceAt(text, i);
    if (length == 0) {
      AppendEscaped(out, "\\x", static_cast<uint8_t>(text[i]), 2);
      // Only one byte is skipped, so decoding resumes at the very next one: E2 82 41 becomes
      // \xE2\x82A, and the A survives.
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string SystemErrorText(const std::error_code& code) {
  std::string text;
#if defined(_WIN32)
  if (code.category() == std::system_category()) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, hence LocalFree below. Inserts are ignored because no
    // arguments are passed for placeholders such as %1 in the system's texts.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code.value()), 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
      text = kUnknownSystemError + std::to_string(code.value());
    } else {
      text = DisplayWide(std::wstring_view(buffer, length));
    }
    if (buffer != nullptr) LocalFree(buffer);
  } else {
    text = DisplayText(code.message());
  }
#else
  text = DisplayText(code.message());
#endif
  // Loops because the endings come combined: "Access is denied.\r\n" loses the line feed, the
  // carriage return and then the period.
  while (!text.empty() && (text.back() == '.' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

#if defined(_WIN32)

std::string DisplayPath(const std::filesystem::path& path) {
  return DisplayWide(path.native());
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  ThrowIfHoldsNul(text);
  // MultiByteToWideChar reports a length of zero as an error, so an empty text must not reach it.
  if (text.empty()) return {};
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    throw PathError(
        std::error_code(ERROR_INVALID_PARAMETER, std::system_category()),
        kTooLong + std::to_string(text.size()) + " bytes");
  }
  const int size = static_cast<int>(text.size());
  // The first call measures and the second fills. With the size given explicitly, no terminator is
  // counted or written. MB_ERR_INVALID_CHARS makes bad input fail instead of being replaced.
  const int wide_size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                            text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(wide_size > 0 ? wide_size : 0), L'\0');
  if (wide_size == 0 ||
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                          wide.data(), wide_size) == 0) {
    // Saved before DisplayText and SystemErrorText run, as they may change the last error.
    const std::error_code code = LastError();
    throw PathError(
        code, kNotUtf8 + DisplayText(text) + ": " + SystemErrorText(code));
  }
  return std::filesystem::path(std::move(wide));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  if (wide.size() > static_cast<size_t>(INT_MAX)) {
    throw PathError(
        std::error_code(ERROR_INVALID_PARAMETER, std::system_category()),
        kTooLong + std::to_string(wide.size()) + " UTF-16 units");
  }
  const int size = static_cast<int>(wide.size());
  // Measures first and converts second, as PathFromUtf8 does. WC_ERR_INVALID_CHARS makes an
  // unpaired surrogate fail; without it the result would silently name another file.
  const int narrow_size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size,
                          nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(narrow_size > 0 ? narrow_size : 0),
                     '\0');
  if (narrow_size == 0 ||
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size,
                          narrow.data(), narrow_size, nullptr, nullptr) == 0) {
    const std::error_code code = LastError();
    throw PathError(
        code, kNotUnicode + DisplayPath(path) + ": " + SystemErrorText(code));
  }
  return narrow;
}

std::filesystem::path LexicallyNormal(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  // The system takes a device-namespace path as it stands, dots and all.
  if (IsDeviceNamespacePath(text)) return path;
  if (!IsSharePath(text)) return path.lexically_normal();
  // Normalizes what follows the two separators and puts them back: "\\srv\share\a\..\b" is handled
  // as "srv\share\a\..\b" and becomes "\\srv\share\b".
  return std::filesystem::path(
      L"\\\\" +
      std::filesystem::path(text.substr(2)).lexically_normal().native());
}

bool IsAbsolutePath(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  return path.is_absolute() || IsSharePath(text) || IsDeviceNamespacePath(text);
}

std::filesystem::path SystemPath(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  // MAX_PATH counts the terminating NUL, so 259 characters are the most that fit a plain name.
  if (text.size() < MAX_PATH || IsDeviceNamespacePath(text)) return path;
  std::error_code code;
  const std::filesystem::path absolute =
      IsAbsolutePath(path) ? path : std::filesystem::absolute(path, code);
  // Without a working folder the path goes back unchanged, and the system call that uses it
  // reports the failure.
  if (code) return path;
  // The system does not resolve dots or forward slashes behind "\\?\", so they must be gone before
  // the prefix is added.
  const std::wstring normal = LexicallyNormal(absolute).native();
  if (IsSharePath(normal)) {
    // "\\srv\share\x" becomes "\\?\UNC\srv\share\x"; substr(2) drops the two separators that the
    // prefix replaces.
    return std::filesystem::path(L"\\\\?\\UNC\\" + normal.substr(2));
  }
  return std::filesystem::path(L"\\\\?\\" + normal);
}

namespace {

// KindOfEntry of the entry the system finds by `name`; `path` is what
// failures name.
EntryKind KindOfNamedEntry(const wchar_t* name,
                           const std::filesystem::path& path,
                           EntryKindMemo* memo) {
  // The attributes answer for folders. Links and junctions are opened to
  // reach their target, and everything else to tell files from devices and
  // pipes, which may have attributes too; devices may also have none to
  // give (\\.\NUL), but can be opened.
  WIN32_FILE_ATTRIBUTE_DATA data;
  const bool have_data =
      GetFileAttributesExW(name, GetFileExInfoStandard, &data) != 0;
  const DWORD attributes =
      have_data ? data.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
  std::error_code attributes_failure;
  EntryKindMemo::Attributes seen;
  if (!have_data) {
    attributes_failure = LastError();
    if (IsAbsenceError(static_cast<DWORD>(attributes_failure.value()))) {
      // Whatever appears here later must not be answered with the kind of the entry that is gone.
      if (memo != nullptr) memo->Forget();
      return EntryKind::kAbsent;
    }
  } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return EntryKind::kFolder;
    }
    const auto join = [](const FILETIME& time) {
      // The high half is widened before the shift, since shifting a 32-bit value by 32 is
      // undefined.
      return (static_cast<uint64_t>(time.dwHighDateTime) << 32) |
             time.dwLowDateTime;
    };
    seen.attributes = attributes;
    seen.creation_time = join(data.ftCreationTime);
    seen.last_write_time = join(data.ftLastWriteTime);
    seen.size =
        (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (memo != nullptr) {
      // kAbsent can stand for "nothing remembered" because the only Remember call below comes
      // after a successful open, whose kind is never kAbsent.
      const EntryKind remembered = memo->Recall(seen);
      if (remembered != EntryKind::kAbsent) return remembered;
    }
  }
  // Only an entry whose attributes could be compared is remembered: a
  // reparse point's say nothing of its target.
  const bool to_remember = memo != nullptr && have_data &&
                           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (memo != nullptr) {
    // Done before the open, so that a failure or an absent target leaves no old kind behind.
    memo->Forget();
    memo->CountExamination();
  }
  // Asks only for attributes and shares everything, so other users of the entry are not blocked.
  // Backup semantics are required to open a folder, which a link may lead to. Links are followed
  // because no flag asks for the reparse point itself.
  HANDLE handle =
      CreateFileW(name, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const std::error_code code = LastError();
    // When both queries fail, the first one's reason is reported. When only the attributes fail,
    // the open handle settles the kind.
    if (attributes_failure) ThrowCannotExamine(path, attributes_failure);
    // Reached by a link whose target is missing: its own attributes were readable, but the open
    // finds nothing.
    if (IsAbsenceError(static_cast<DWORD>(code.value()))) {
      return EntryKind::kAbsent;
    }
    ThrowCannotExamine(path, code);
  }
  EntryKind kind = EntryKind::kOther;
  // Held until the handle is closed; throwing inside the switch would leak it.
  std::error_code failure;
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION information;
      if (GetFileInformationByHandle(handle, &information)) {
        kind = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                   ? EntryKind::kFolder
                   : EntryKind::kFile;
      } else {
        failure = LastError();
      }
      break;
    }
    case FILE_TYPE_CHAR:
      kind = EntryKind::kCharacterDevice;
      break;
    case FILE_TYPE_PIPE:
      kind = EntryKind::kPipe;
      break;
    default:
      break;
  }
  CloseHandle(handle);
  if (failure) ThrowCannotExamine(path, failure);
  // `seen` dates from before the open, so if the entry's attributes change afterwards, the next
  // query no longer matches and examines it again.
  if (to_remember) memo->Remember(seen, kind);
  return kind;
}

}  // namespace

EntryKind KindOfEntry(const std::filesystem::path& path, EntryKindMemo* memo) {
  if (path.native().size() < MAX_PATH) {
    return KindOfNamedEntry(path.c_str(), path, memo);
  }
  const std::filesystem::path extended = SystemPath(path);
  // The query uses the extended name, while failures show the path as the caller gave it.
  const EntryKind kind = KindOfNamedEntry(extended.c_str(), path, memo);
  // When SystemPath returned the path unchanged, the plain name is the one just examined, so the
  // second query is skipped.
  if (kind != EntryKind::kAbsent && extended != path &&
      GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    throw PathError(
        std::error_code(ERROR_FILENAME_EXCED_RANGE, std::system_category()),
        kPythonCannotImport + DisplayPath(path) + kOnlyExtendedForm);
  }
  return kind;
}

#else  // POSIX

std::string DisplayPath(const std::filesystem::path& path) {
  return DisplayText(path.native());
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  ThrowIfHoldsNul(text);
  // Bytes that are not valid UTF-8 are accepted here, since POSIX file names are plain bytes.
  return std::filesystem::path(text);
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  return path.native();
}

std::filesystem::path LexicallyNormal(const std::filesystem::path& path) {
  return path.lexically_normal();
}

bool IsAbsolutePath(const std::filesystem::path& path) {
  return path.is_absolute();
}

std::filesystem::path SystemPath(const std::filesystem::path& path) {
  return path;
}

EntryKind KindOfEntry(const std::filesystem::path& path,
                      EntryKindMemo* /*memo*/) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    // Copied at once, because later library calls may overwrite errno.
    const int error = errno;
    // ENOENT also covers a link with a missing target; ENOTDIR means that a parent in the path is
    // not a folder. Other errors, such as ELOOP or EACCES, throw.
    if (error == ENOENT || error == ENOTDIR) return EntryKind::kAbsent;
    ThrowCannotExamine(path, std::error_code(error, std::generic_category()));
  }
  if (S_ISREG(status.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(status.st_mode)) return EntryKind::kFolder;
  if (S_ISFIFO(status.st_mode)) return EntryKind::kPipe;
  if (S_ISSOCK(status.st_mode)) return EntryKind::kSocket;
  if (S_ISCHR(status.st_mode)) return EntryKind::kCharacterDevice;
  if (S_ISBLK(status.st_mode)) return EntryKind::kBlockDevice;
  return EntryKind::kOther;
}

#endif

uint64_t EntryKindMemo::FullExaminations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return full_examinations_;
}

EntryKind EntryKindMemo::Recall(const Attributes& now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Attributes and kind are read under one lock, so they belong to the same Remember. A fresh memo
  // holds kAbsent and so gives kAbsent even for all-zero attributes.
  return now == seen_ ? kind_ : EntryKind::kAbsent;
}

void EntryKindMemo::Remember(const Attributes& seen, EntryKind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  seen_ = seen;
  kind_ = kind;
}

void EntryKindMemo::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing the kind is enough: even if the old attributes match, Recall then returns kAbsent.
  kind_ = EntryKind::kAbsent;
}

void EntryKindMemo::CountExamination() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++full_examinations_;
}

bool EntryExists(const std::filesystem::path& path) {
  // Uses no memo, and a PathError from the query passes through instead of counting as "no".
  return KindOfEntry(path) != EntryKind::kAbsent;
}

const char* EntryKindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::kAbsent:
      return "nothing";
    case EntryKind::kFile:
      return "a file";
    case EntryKind::kFolder:
      return "a folder";
    case EntryKind::kPipe:
      return "a pipe";
    case EntryKind::kSocket:
      return "a socket";
    case EntryKind::kCharacterDevice:
      return "a character device";
    case EntryKind::kBlockDevice:
      return "a block device";
    case EntryKind::kOther:
      // Shares the final return with values outside the enumeration, so the result is never null.
      break;
  }
  return "an entry of another kind";
}

std::filesystem::path NormalPath(const std::filesystem::path& path) {
  std::filesystem::path absolute = path;
  if (!path.is_absolute()) {
    // An empty path names the working folder, as an empty sys.path entry
    // does.
    std::error_code code;
    absolute = std::filesystem::absolute(path.empty() ? "." : path, code);
    if (code) {
      throw PathError(code, kCannotMakeAbsolute + DisplayPath(path) + ": " +
                                SystemErrorText(code));
    }
  }
  std::filesystem::path normal = absolute.lexically_normal();
  // "/a/x/.." normalizes to "/a/", which has no file name, so its parent "/a" is taken. A bare
  // root such as "/" has no relative part and keeps its separator.
  if (!normal.has_filename() && normal.has_relative_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

std::filesystem::path ModuleStem(
    const std::filesystem::path& path,
    const std::vector<std::filesystem::path>& suffixes) {
  using Native = std::filesystem::path::string_type;
  Native name = path.filename().native();
#if defined(_WIN32)
  const size_t colon = name.find(L':');
  // "tool.py:extra" is cut to "tool.py" first, so that the suffix match below sees the real
  // ending.
  if (colon != Native::npos) name.resize(colon);
#endif
  size_t longest = 0;
  for (const std::filesystem::path& suffix : suffixes) {
    const Native& text = suffix.native();
    // The strict size test keeps at least one character of the name, so a file called just ".py"
    // does not match ".py". Taking the longest match makes the order of `suffixes` irrelevant:
    // ".cpython-313-x86_64-linux-gnu.so" wins over ".so" wherever it stands.
    if (text.size() > longest && text.size() < name.size() &&
        name.compare(name.size() - text.size(), text.size(), text) == 0) {
      longest = text.size();
    }
  }
  if (longest > 0) return Native(name, 0, name.size() - longest);
  // stem() drops only the last extension and leaves a name whose sole dot comes first, such as
  // ".py", whole.
  return std::filesystem::path(std::move(name)).stem();
}

}  // namespace korvel
