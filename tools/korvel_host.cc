// korvel_host: loads the korvel plugin library as a Flutter app does,
// registers it with a test engine, sends a call on the channel "korvel" in
// the standard codec (as many times as asked), and prints the reply. For
// algorithm authors trying a script without Flutter, and for any program
// that wants to drive the plugin.
// Built for Linux and for Windows (korvel_host.exe, whose arguments are read
// as UTF-16 and handed on as UTF-8, as the channel carries them).

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result_functions.h>
#include <flutter/standard_method_codec.h>
#include <flutter_plugin_registrar.h>
#include <flutter_test_engine.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

constexpr char kChannel[] = "korvel";
// LoadPlugin looks this up as text at run time, so no compiler or linker checks the spelling: a
// mismatch shows up only as the "has no" error and exit code 5.
constexpr char kRegisterFunction[] = "KorvelPluginCApiRegisterWithRegistrar";
// How long the host waits for a reply: a script may take its time.
constexpr std::chrono::hours kReplyWait{24};

// The numbers are what a calling program sees, and kUsageText spells them out again, so change
// both together. Two codes cover more than their names say: kUsage is also returned when input
// cannot be read, and kNoReply also when a reply arrives but cannot be decoded.
enum ExitCode {
  kOk = 0,
  kErrorReply = 1,
  kUsage = 2,
  kNotImplemented = 3,
  kNoReply = 4,
  kLoadFailed = 5,
};

constexpr char kUsageText[] =
    R"(usage: korvel_host [--plugin LIBRARY] COMMAND [OPTIONS]

Loads the korvel plugin, registers it with a test engine as a Flutter app
would, sends one call on the channel "korvel" and prints the reply.

Commands:
  call       send "pythonCall"; print the output text on standard output
  version    send "getPlatformVersion"; print the version text
  raw        send the encoded message read from standard input; write the
             encoded reply to standard output

Options:
  --plugin LIBRARY           the plugin library to load (default: libkorvel_plugin.so,
                             on Windows korvel_plugin.dll, beside this program)
  --algorithm-folder FOLDER  call: the folder that holds the algorithm folders
  --python-folder FOLDER     call: the Python runtime folder (its Scripts, Lib,
                             Lib/site-packages and itself go in front of sys.path)
  --algorithm-name NAME      call: the algorithm's folder inside the algorithm folder
  --script-name FILE         call: the script inside the algorithm's folder
  --input TEXT               call: the text handed to process() (default: empty)
  --input-file FILE          call: read that text from FILE ('-' for standard input)
  --timeout-ms N             call: let the call run at most N milliseconds once
                             started (its reply is then TIMEOUT)
  --cancel-after N           call: N milliseconds after sending the call, send
                             "pythonCancel" while it runs (its reply is then
                             CANCELLED); the number cancelled goes to standard error
  --repeat N                 call: send the call N times, each once the one before
                             has its reply, to the one plugin (the interpreter and
                             the script's module stay between them); each output is
                             printed as it comes, each call's time goes to standard
                             error
  --help                     show this text

Exit status: 0 success; 1 error reply (its code and message on standard
error); 2 bad usage; 3 not implemented; 4 no reply; 5 plugin not loaded.
)";

using RegisterFunction = void (*)(FlutterDesktopPluginRegistrarRef);

#if defined(_WIN32)
constexpr char kPluginFileName[] = "korvel_plugin.dll";

// UTF-16 from the system as UTF-8; unpaired surrogates become U+FFFD.
std::string Utf8FromWide(const std::wstring& wide) {
  // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered here.
  if (wide.empty()) return std::string();
  // With an output size of 0 the call only measures. Since the input length is given explicitly,
  // the count has no terminator in it: L"é" is one unit and measures 2 bytes, so the string below
  // gets exactly 2.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                       static_cast<int>(wide.size()), nullptr,
                                       0, nullptr, nullptr);
  std::string text(size > 0 ? size : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                        text.data(), size, nullptr, nullptr);
  }
  return text;
}

// Measures and then converts, as Utf8FromWide does the other way. Paths need it because the host
// carries them as UTF-8, while Windows reads narrow file names in the active code page.
std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(size > 0 ? size : 0, L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
  }
  return wide;
}

// The folder of this program, with a trailing separator.
std::string ExecutableFolder() {
  // Windows paths, even extended ones, stay below 32768 units, so a long install path still fits.
  std::wstring buffer(32768, L'\0');
  const DWORD size = GetModuleFileNameW(nullptr, buffer.data(),
                                        static_cast<DWORD>(buffer.size()));
  // The returned length leaves out the terminator. On failure it is 0, the buffer becomes empty,
  // no separator is found, and the result falls back to the current folder.
  buffer.resize(size);
  // For C:\tools\korvel_host.exe the last separator is at index 8, so the first 9 units,
  // C:\tools\, are kept.
  const size_t slash = buffer.find_last_of(L"\\/");
  return slash == std::wstring::npos
             ? std::string(".\\")
             : Utf8FromWide(buffer.substr(0, slash + 1));
}
#else
constexpr char kPluginFileName[] = "libkorvel_plugin.so";

// The folder of this program, with a trailing separator.
std::string ExecutableFolder() {
  std::vector<char> buffer(4096);
  const ssize_t size =
      readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  // readlink writes no terminator, so the string is built from the length it returns. On failure
  // that is -1, which gives an empty string and then "./" below. For /opt/bin/korvel_host the last
  // slash is at index 8 and /opt/bin/ is returned.
  std::string self = size > 0 ? std::string(buffer.data(), size) : "";
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string("./")
                                    : self.substr(0, slash + 1);
}
#endif

std::string DefaultPluginPath() { return ExecutableFolder() + kPluginFileName; }

// The plugin library loaded at run time, as an app's runner loads its
// plugins' libraries, and its registration function; nullptr with `error`
// set when either is missing.
RegisterFunction LoadPlugin(const std::string& library, std::string& error) {
#if defined(_WIN32)
  // By full path, its own dependencies looked for beside it first.
  HMODULE module = LoadLibraryExW(WideFromUtf8(library).c_str(), nullptr,
                                  LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    error =
        "cannot load " + library + ": error " + std::to_string(GetLastError());
    return nullptr;
  }
  void* symbol =
      reinterpret_cast<void*>(GetProcAddress(module, kRegisterFunction));
#else
  // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here with
  // a message and not in the middle of a call. A name without a slash is searched for on the
  // loader's path, not in the current folder, so a plugin there is given as ./name.
  void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    error = "cannot load " + library + ": " + dlerror();
    return nullptr;
  }
  void* symbol = dlsym(module, kRegisterFunction);
#endif
  if (symbol == nullptr) {
    error = library + " has no " + kRegisterFunction;
    return nullptr;
  }
  // The library is left loaded for the rest of the process: the returned pointer, and whatever
  // registration sets up, lie in its code.
  return reinterpret_cast<RegisterFunction>(symbol);
}

std::optional<std::string> ReadAll(std::istream& in) {
  // Stream buffer iterators copy characters as they are, without skipping white space, so encoded
  // messages keep their spaces, newlines and zero bytes. The extra parentheses stop the line from
  // being parsed as a function declaration. An empty stream gives an empty string, which is not
  // the same as nullopt.
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// `values` holds just the options that were given, keyed with their leading dashes, so an absent
// option can be told from one given as "". Each default is in the code that reads the option,
// except the plugin path, which is worked out here.
struct Options {
  std::string plugin = DefaultPluginPath();
  std::string command;
  std::map<std::string, std::string> values;
};

// Each of these takes one value, and ParseOptions rejects an option that is not listed. They are
// accepted with any command: EncodePythonCall alone reads the first seven, while HostMain reads
// --cancel-after and --repeat whatever the command is.
const char* const kCallOptions[] = {
    "--algorithm-folder", "--python-folder", "--algorithm-name",
    "--script-name",      "--input",         "--input-file",
    "--timeout-ms",       "--cancel-after",  "--repeat"};

// A whole number above 0 (of milliseconds, or of calls), or none with the
// reason said.
std::optional<int64_t> ReadPositive(const std::string& option,
                                    const std::string& text) {
  char* end = nullptr;
  // strtoll sets errno when a number is out of range but never clears it, so an old error would
  // otherwise reject a good number.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // `end` is left at the first character not used: "250" ends at the terminator and passes,
  // "250ms" stops at the "m" and is refused. "0" and "-5" parse but fail the last test.
  if (text.empty() || *end != '\0' || errno != 0 || value <= 0) {
    std::cerr << "korvel_host: " << option << " needs a whole number above 0\n";
    return std::nullopt;
  }
  return value;
}

// The match is on the whole argument, so "--timeout-ms=5" is not recognised; the value has to be
// the next argument.
bool IsCallOption(const std::string& name) {
  for (const char* option : kCallOptions) {
    if (name == option) return true;
  }
  return false;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsageText;
      // Leaves at once, so --help works without a command, provided no earlier argument was
      // refused.
      std::exit(kOk);
    }
    // The next argument is taken as the value whatever it looks like: "--input --help" sends the
    // text "--help". An option given twice keeps its last value.
    if (arg == "--plugin" || IsCallOption(arg)) {
      if (i + 1 >= argc) {
        std::cerr << "korvel_host: " << arg << " needs a value\n";
        return std::nullopt;
      }
      (arg == "--plugin" ? options.plugin : options.values[arg]) = argv[++i];
    } else if (options.command.empty() && arg.rfind("--", 0) != 0) {
      // Only the first bare word lands here; a second one falls through to the unknown argument
      // error.
      options.command = arg;
    } else {
      std::cerr << "korvel_host: unknown argument " << arg << "\n";
      return std::nullopt;
    }
  }
  // Also catches a command line without a command, where the string is still empty.
  if (options.command != "call" && options.command != "version" &&
      options.command != "raw") {
    std::cerr << "korvel_host: give one command: call, version or raw\n";
    return std::nullopt;
  }
  return options;
}

// Builds the encoded "pythonCall" from the options, or says what is missing.
std::optional<std::vector<uint8_t>> EncodePythonCall(const Options& options) {
  using flutter::EncodableValue;
  flutter::EncodableMap arguments;
  // The four required options, each with the argument name the plugin is sent. The loop reports
  // the first one missing, in this order; a value that is present but empty passes.
  const std::pair<const char*, const char*> keys[] = {
      {"--algorithm-folder", "algorithmFolder"},
      {"--python-folder", "pythonFolder"},
      {"--algorithm-name", "algorithmName"},
      {"--script-name", "scriptName"},
  };
  for (const auto& [option, key] : keys) {
    const auto value = options.values.find(option);
    if (value == options.values.end()) {
      std::cerr << "korvel_host: call needs " << option << "\n";
      return std::nullopt;
    }
    arguments[EncodableValue(key)] = EncodableValue(value->second);
  }
  std::string input;
  // --input-file wins when both it and --input are given. With neither, `input` stays empty.
  if (const auto file = options.values.find("--input-file");
      file != options.values.end()) {
    // Stays unset both when the file cannot be opened and when ReadAll gives up, so one message
    // below serves both. An empty file does set it, to empty text.
    std::optional<std::string> read;
    if (file->second == "-") {
      read = ReadAll(std::cin);
    } else {
#if defined(_WIN32)
      std::ifstream in(WideFromUtf8(file->second).c_str(), std::ios::binary);
#else
      std::ifstream in(file->second, std::ios::binary);
#endif
      if (in) read = ReadAll(in);
    }
    if (!read) {
      std::cerr << "korvel_host: cannot read " << file->second << "\n";
      return std::nullopt;
    }
    input = std::move(*read);
  } else if (const auto text = options.values.find("--input");
             text != options.values.end()) {
    input = text->second;
  }
  // Sent even when empty, unlike timeoutMs, which is left out unless asked for.
  arguments[EncodableValue("input")] = EncodableValue(std::move(input));
  if (const auto timeout = options.values.find("--timeout-ms");
      timeout != options.values.end()) {
    const std::optional<int64_t> limit =
        ReadPositive(timeout->first, timeout->second);
    if (!limit) return std::nullopt;
    arguments[EncodableValue("timeoutMs")] = EncodableValue(*limit);
  }
  flutter::MethodCall<EncodableValue> call(
      "pythonCall", std::make_unique<EncodableValue>(std::move(arguments)));
  // The encoder returns a unique_ptr to the bytes; the vector is moved out of it before that
  // pointer is destroyed.
  return std::move(
      *flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(call));
}

// Prints a decoded reply: a string value as it is, an error on standard
// error. Returns the exit code.
int PrintReply(const std::vector<uint8_t>& reply) {
  // Flutter answers a call that is not implemented with zero bytes. This has to be told apart
  // before decoding, because a real envelope has at least its leading status byte.
  if (reply.empty()) {
    std::cerr << "korvel_host: not implemented\n";
    return kNotImplemented;
  }
  int exit_code = kOk;
  // The decoder calls the matching handler before it returns, so capturing `exit_code` by
  // reference works and its value is final by the return below.
  flutter::MethodResultFunctions<flutter::EncodableValue> result(
      [](const flutter::EncodableValue* value) {
        // A missing value and a value of another type both give a null `text` and take the else
        // branch.
        if (const auto* text =
                value ? std::get_if<std::string>(value) : nullptr) {
          // Written by length, so zero bytes inside the text do not cut it short.
          std::fwrite(text->data(), 1, text->size(), stdout);
          std::fputc('\n', stdout);
        } else {
          std::cout << "(a reply that is not a string)\n";
        }
      },
      [&exit_code](const std::string& code, const std::string& message,
                   const flutter::EncodableValue*) {
        std::cerr << code << ": " << message << "\n";
        exit_code = kErrorReply;
      },
      nullptr);
  if (!flutter::StandardMethodCodec::GetInstance()
           .DecodeAndProcessResponseEnvelope(reply.data(), reply.size(),
                                             &result)) {
    std::cerr << "korvel_host: the reply is not a valid envelope\n";
    return kNoReply;
  }
  return exit_code;
}

// Sends `message` and waits for its reply, sending "pythonCancel"
// `cancel_after` milliseconds after it when asked to; prints the reply as
// the command prints it and returns the exit code.
int SendAndPrint(flutter_test_engine::TestEngine& engine,
                 const Options& options, const std::vector<uint8_t>& message,
                 std::optional<int64_t> cancel_after) {
  // A "pythonCall" is answered from korvel's Python thread: wait for it,
  // sending a cancel meanwhile when asked to.
  const auto pending = engine.Post(kChannel, message);
  // Post has returned without waiting for the reply, so the call can run during this sleep. The
  // sleep lasts its full time even if the reply comes sooner, and the times printed for --repeat
  // include it.
  if (cancel_after) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*cancel_after));
    flutter::MethodCall<flutter::EncodableValue> cancel("pythonCancel",
                                                        nullptr);
    const auto cancelled = engine.DeliverAndWait(
        kChannel,
        *flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(cancel),
        kReplyWait);
    flutter::MethodResultFunctions<flutter::EncodableValue> count(
        [](const flutter::EncodableValue* value) {
          // The standard codec sends integers as 32 or 64 bits wide and the decoded type follows,
          // so both are tried; -1 is printed when the value is neither.
          const auto* number = value ? std::get_if<int64_t>(value) : nullptr;
          const auto* small = value ? std::get_if<int32_t>(value) : nullptr;
          std::cerr << "korvel_host: pythonCancel cancelled "
                    << (number  ? *number
                        : small ? *small
                                : -1)
                    << " call(s)\n";
        },
        nullptr, nullptr);
    flutter::StandardMethodCodec::GetInstance()
        .DecodeAndProcessResponseEnvelope(cancelled.response.data(),
                                          cancelled.response.size(), &count);
  }
  // Collects the reply to the first message. The cancel has its own reply, already dealt with
  // above.
  const flutter_test_engine::Delivery delivery =
      engine.Await(pending, kReplyWait);
  // The count tells silence from an empty reply: "not implemented" is an answer of zero bytes and
  // goes on to the code below.
  if (delivery.response_count == 0) {
    std::cerr << "korvel_host: the plugin sent no reply\n";
    return kNoReply;
  }
  // The bytes go out undecoded and without a newline, so an error envelope also ends in kOk;
  // telling the two apart is left to whoever reads the output.
  if (options.command == "raw") {
    // An empty reply (not implemented) writes nothing; its data() may be null.
    if (!delivery.response.empty()) {
      std::fwrite(delivery.response.data(), 1, delivery.response.size(),
                  stdout);
    }
    return kOk;
  }
  const int exit_code = PrintReply(delivery.response);
  // Output to a pipe is held in a buffer, so without this a program reading it would not see one
  // call's text before the next call starts under --repeat.
  std::fflush(stdout);
  return exit_code;
}

// Checks the options and builds the whole message before the plugin is loaded, so a usage mistake
// is reported without running plugin code. The message is built once and sent again for each
// repeat, which is why standard input needs reading only once.
int HostMain(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::cerr << "Try 'korvel_host --help'.\n";
    return kUsage;
  }

  std::vector<uint8_t> message;
  std::optional<int64_t> cancel_after;
  if (const auto cancel = options->values.find("--cancel-after");
      cancel != options->values.end()) {
    cancel_after = ReadPositive(cancel->first, cancel->second);
    if (!cancel_after) return kUsage;
  }
  int64_t repeat = 1;
  const auto times = options->values.find("--repeat");
  // Depends on the option being present, not on the count, so "--repeat 1" prints a time as well.
  const bool say_times = times != options->values.end();
  if (say_times) {
    const std::optional<int64_t> asked =
        ReadPositive(times->first, times->second);
    if (!asked) return kUsage;
    repeat = *asked;
  }
  if (options->command == "call") {
    auto encoded = EncodePythonCall(*options);
    if (!encoded) return kUsage;
    message = std::move(*encoded);
  } else if (options->command == "version") {
    flutter::MethodCall<flutter::EncodableValue> call("getPlatformVersion",
                                                      nullptr);
    message = std::move(
        *flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(call));
  } else {
    const auto read = ReadAll(std::cin);
    if (!read) return kUsage;
    // Copied byte for byte and not checked here; the plugin receives whatever was on standard
    // input.
    message.assign(read->begin(), read->end());
  }

  std::string load_error;
  const RegisterFunction register_plugin =
      LoadPlugin(options->plugin, load_error);
  if (register_plugin == nullptr) {
    std::cerr << "korvel_host: " << load_error << "\n";
    return kLoadFailed;
  }

  flutter_test_engine::TestEngine engine;
  // Must come before the first Post, since registration is what ties the plugin to this engine.
  // The one engine serves all the repeats, so state kept by the plugin lasts between them.
  register_plugin(engine.registrar());
  int exit_code = kOk;
  for (int64_t call = 1; call <= repeat; ++call) {
    // The steady clock is not moved by changes to the system time. The span covers sending,
    // waiting and printing, but not loading the plugin.
    const auto sent = std::chrono::steady_clock::now();
    exit_code = SendAndPrint(engine, *options, message, cancel_after);
    if (say_times) {
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - sent;
      // int64_t is long on 64-bit Linux and long long on Windows; the casts make %lld right on
      // both.
      std::fprintf(stderr, "korvel_host: call %lld of %lld: %.3f ms\n",
                   static_cast<long long>(call), static_cast<long long>(repeat),
                   took.count());
    }
    // The first failure ends the run and its code becomes the exit status: with "--repeat 5" and
    // an error reply to call 2, calls 3 to 5 are not sent and the status is 1.
    if (exit_code != kOk) break;
  }
  return exit_code;
}

}  // namespace

#if defined(_WIN32)
// The arguments as the system has them, UTF-16, and the standard streams in
// binary mode: the output bytes are the same as on Linux, and raw's
// messages pass unchanged.
int wmain(int argc, wchar_t** wide_argv) {
  // Has to come before anything is read or written. In text mode Windows would turn each "\n"
  // written into "\r\n" and take a Ctrl-Z byte in the input as its end.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Sized once and not resized afterwards: `argv` below points into these strings, and they must
  // outlive HostMain's use of them.
  std::vector<std::string> arguments(argc);
  for (int i = 0; i < argc; ++i) arguments[i] = Utf8FromWide(wide_argv[i]);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // Keeps the usual rule that argv[argc] is null; `argc` itself does not count this entry.
  argv.push_back(nullptr);
  return HostMain(argc, argv.data());
}
#else
int main(int argc, char** argv) { return HostMain(argc, argv); }
#endif
