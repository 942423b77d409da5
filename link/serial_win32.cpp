#include "link/serial_win32.h"

#include <windows.h>

#include <algorithm>

#include "files/system.h"

namespace tarvik {

struct SerialPort::Saved {
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
};

namespace {

HANDLE H(void* h) {
  return static_cast<HANDLE>(h);
}

// 8N1 at 115200, binary, no flow control of any kind, DTR and RTS held inactive.
void makeLineSettings(DCB& d) {
  d.BaudRate = CBR_115200;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  d.fBinary = TRUE;
  d.fParity = FALSE;
  d.fOutxCtsFlow = FALSE;
  d.fOutxDsrFlow = FALSE;
  d.fDtrControl = DTR_CONTROL_DISABLE;
  d.fDsrSensitivity = FALSE;
  d.fTXContinueOnXoff = TRUE;
  d.fOutX = FALSE;
  d.fInX = FALSE;
  d.fErrorChar = FALSE;
  d.fNull = FALSE;
  d.fRtsControl = RTS_CONTROL_DISABLE;
  d.fAbortOnError = FALSE;
}

// A read returns at once with what is there, else with the first byte to come, else after
// kTimeoutMs with nothing. A write gives up after kTimeoutMs.
COMMTIMEOUTS lineTimeouts() {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = MAXDWORD;
  t.ReadTotalTimeoutConstant = SerialPort::kTimeoutMs;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = SerialPort::kTimeoutMs;
  return t;
}

// Bytes waiting in the driver, in and out; clears the port's error state on the way.
COMSTAT queues(HANDLE h) {
  DWORD errors = 0;
  COMSTAT st{};
  if (!ClearCommError(h, &errors, &st)) st = COMSTAT{};
  return st;
}

// "COMn", any letter case, n from 1 to 99 without leading zeros.
bool isComName(const std::string& name) {
  if (name.size() < 4 || name.size() > 5) return false;
  for (int i = 0; i < 3; ++i)
    if ((name[i] | 0x20) != "com"[i]) return false;
  for (size_t i = 3; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return name[3] != '0';
}

}  // namespace

SerialPort::SerialPort() = default;
SerialPort::~SerialPort() {
  close();
}

std::string SerialPort::devicePath(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return {};
  if (name.rfind("\\\\.\\", 0) == 0) return name;
  if (!isComName(name)) return {};
  std::string upper = name;
  for (size_t i = 0; i < 3; ++i) upper[i] = static_cast<char>(upper[i] & ~0x20);
  return "\\\\.\\" + upper;
}

std::vector<std::string> SerialPort::systemPorts() {
  std::vector<std::string> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return ports;
  for (DWORD i = 0;; ++i) {
    wchar_t valueName[256];
    DWORD nameLen = 256;
    wchar_t data[64];
    DWORD dataBytes = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG r = RegEnumValueW(key, i, valueName, &nameLen, nullptr, &type,
                                 reinterpret_cast<BYTE*>(data), &dataBytes);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    data[dataBytes / sizeof(wchar_t)] = L'\0';
    const std::string port = Utf8FromWide(data);
    if (isComName(port) && std::find(ports.begin(), ports.end(), port) == ports.end())
      ports.push_back(port);
  }
  RegCloseKey(key);
  std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;  // COM2 before COM10
  });
  return ports;
}

OpenResult SerialPort::open(const std::string& name) {
  close();
  const std::string path = devicePath(name);
  if (path.empty()) return OpenResult::CannotOpen;
  // No sharing: a port another program holds does not open (ERROR_ACCESS_DENIED).
  const HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OpenResult::CannotOpen;
  auto saved = std::make_unique<Saved>();
  saved->dcb.DCBlength = sizeof(DCB);
  if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &saved->dcb) ||
      !GetCommTimeouts(h, &saved->timeouts)) {
    CloseHandle(h);  // a device but no serial port (NUL, CON …)
    return OpenResult::NotConfigured;
  }
  handle_ = h;
  // From here on the port counts as open whatever the driver makes of the settings.
  DCB d = saved->dcb;
  saved_ = std::move(saved);
  makeLineSettings(d);
  SetCommState(h, &d);
  COMMTIMEOUTS t = lineTimeouts();
  SetCommTimeouts(h, &t);
  EscapeCommFunction(h, CLRDTR);
  EscapeCommFunction(h, CLRRTS);
  // Input only: what the box sent before is stale; what was sent is never thrown away.
  PurgeComm(h, PURGE_RXCLEAR);
  queues(h);
  return OpenResult::Ok;
}

void SerialPort::close() {
  if (handle_ == nullptr) return;
  const HANDLE h = H(handle_);
  // Lets what was written leave the port (a mode byte has no answer and must reach the box);
  // bounded, so that a line that cannot send never holds the program.
  const ULONGLONG deadline = GetTickCount64() + kTimeoutMs;
  while (queues(h).cbOutQue > 0) {
    if (GetTickCount64() >= deadline) {
      PurgeComm(h, PURGE_TXCLEAR);
      break;
    }
    Sleep(1);
  }
  SetCommState(h, &saved_->dcb);
  SetCommTimeouts(h, &saved_->timeouts);
  CloseHandle(h);
  handle_ = nullptr;
  saved_.reset();
}

// The purge throws away what the box sent and nobody read, and only that: WriteFile returns
// once the byte is in the driver's buffer, so purging output as well would cut the earlier
// bytes of a command off the line.
void SerialPort::send(uint8_t b) {
  if (handle_ == nullptr) return;
  discarded_ += queues(H(handle_)).cbInQue;
  PurgeComm(H(handle_), PURGE_RXCLEAR);
  sendAhead(&b, 1);
}

void SerialPort::sendAhead(const uint8_t* bytes, size_t n) {
  if (handle_ == nullptr) return;
  const ULONGLONG deadline = GetTickCount64() + kTimeoutMs;
  while (n > 0) {
    DWORD written = 0;
    if (!WriteFile(H(handle_), bytes, static_cast<DWORD>(n), &written, nullptr)) return;
    bytes += written;
    n -= written;
    if (n > 0 && GetTickCount64() >= deadline) return;  // the answers will be missing
  }
}

bool SerialPort::receive(uint8_t& b) {
  if (handle_ == nullptr) return false;
  DWORD got = 0;
  return ReadFile(H(handle_), &b, 1, &got, nullptr) && got == 1;
}

}  // namespace tarvik
