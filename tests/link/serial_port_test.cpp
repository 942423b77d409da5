// The serial port over a real pseudo-terminal: the test holds the master side, where the box
// would be, and the port opens the slave device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "link/prog_commands.h"
#include "link/serial_posix.h"
#include "link/simple_comm.h"
#include "tests/support/recording.h"

namespace tarvik {
namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// What open() says to an outsider: 0 when it opened, else errno.
int openErrno(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = ptsname(master_);
  }
  void TearDown() override { closeMaster(); }

  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // The box sends.
  void boxSends(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) ASSERT_EQ(::write(master_, &b, 1), 1);
  }
  // The box reads one byte, waiting up to a second.
  int boxReads() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return -1;
    uint8_t b = 0;
    return ::read(master_, &b, 1) == 1 ? b : -1;
  }
  // Waits until the port has input queued, so that what the box sent has surely arrived.
  static bool inputArrives(const SerialPort& port) {
    pollfd p{port.nativeHandle(), POLLIN, 0};
    return ::poll(&p, 1, 1000) == 1;
  }

  int master_ = -1;
  std::string slave_;
};

// The terminal the user works on is never taken for the programmer: as the controlling
// terminal (by its own name or as /dev/tty) or as standard input or output. Each case runs
// in a child with the pseudo-terminal in that place; the child's exit code is a bit per
// case that went wrong.
TEST(SerialPortUsersTerminal, IsRefusedAndLeftAsItWas) {
  const auto child = [](bool controlling, int stdFd) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(64);
    const std::string slave = ptsname(master);
    if (controlling && setsid() < 0) _exit(65);
    const int fd = ::open(slave.c_str(), O_RDWR | (controlling ? 0 : O_NOCTTY));
    if (fd < 0) _exit(66);
    if (stdFd >= 0) dup2(fd, stdFd);
    termios before{};
    tcgetattr(fd, &before);
    int bad = 0;
    SerialPort port;
    if (port.open(slave) != OpenResult::NotConfigured) bad |= 1;
    if (controlling && port.open("/dev/tty") != OpenResult::NotConfigured) bad |= 2;
    if (port.isOpen()) bad |= 4;
    termios after{};
    tcgetattr(fd, &after);
    if (after.c_lflag != before.c_lflag || after.c_iflag != before.c_iflag) bad |= 8;
    _exit(bad);
  };
  const struct {
    const char* where;
    bool controlling;
    int stdFd;
  } cases[] = {
      {"controlling", true, -1}, {"standard input", false, 0}, {"standard output", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child(c.controlling, c.stdFd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(SerialPortNames, MapToDevicePaths) {
  struct Row {
    std::string name;
    std::string path;
  };
  const Row rows[] = {
      {"COM1", "/dev/ttyS0"},
      {"COM2", "/dev/ttyS1"},
      {"com5", "/dev/ttyS4"},
      {"COM99", "/dev/ttyS98"},
      {"COM0", ""},
      {"COM100", ""},
      {"COM01", ""},
      {"COM", ""},
      {"COMX", ""},
      {"LPT1", ""},
      {"ttyS0", ""},
      {"", ""},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      // Longer than the 10 characters of a Windows name: still a path.
      {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0",
       "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"},
      {std::string("/dev/null\0x", 11), ""},
  };
  for (const Row& row : rows) EXPECT_EQ(SerialPort::devicePath(row.name), row.path) << row.name;
}

TEST(SerialPortOpen, MissingPortCannotOpenAndLeavesTheLinkDead) {
  // A folder is there but cannot be opened for reading and writing at all.
  for (const char* name : {"/dev/tarvik-no-such-port", "", "COM100", "LPT1", "/tmp"}) {
    SCOPED_TRACE(name);
    SerialPort port;
    test::RecordingNotifier notifier;
    SimpleComm comm{port, notifier};
    EXPECT_FALSE(comm.OpenPort(name));
    EXPECT_EQ(notifier.messages(), std::vector<std::string>{"Не могу открыть порт"});
    EXPECT_FALSE(port.isOpen());
    comm.SendByte('f');
    uint8_t b = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(comm.ReceiveByte(b));
    EXPECT_LT(msSince(start), 250);  // at once, not after a time-out
  }
}

TEST(SerialPortOpen, SomethingNotASerialDeviceIsRefusedAndNotKeptOpen) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tarvik-link-" + std::to_string(getpid()));
  { std::ofstream(file) << "data"; }
  for (const std::string& name : {file.string(), std::string("/dev/null")}) {
    SCOPED_TRACE(name);
    SerialPort port;
    test::RecordingNotifier notifier;
    SimpleComm comm{port, notifier};
    const size_t before = openDescriptors();
    EXPECT_FALSE(comm.OpenPort(name));
    EXPECT_EQ(notifier.messages(), std::vector<std::string>{"Порт не настроен"});
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(openDescriptors(), before);
    comm.SendByte('f');  // must not reach the file
  }
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "data");
  std::filesystem::remove(file);
}

TEST_F(PtyTest, OpenAppliesRaw8N1At115200WithoutFlowControl) {
  SerialPort port;
  ASSERT_EQ(port.open(slave_), OpenResult::Ok);
  termios t{};
  ASSERT_EQ(tcgetattr(port.nativeHandle(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B115200);
  EXPECT_EQ(cfgetispeed(&t), B115200);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

TEST_F(PtyTest, BytesPassUnchangedAndInOrder) {
  SerialPort port;
  ASSERT_EQ(port.open(slave_), OpenResult::Ok);
  // Bytes a cooked or flow-controlled line would eat or change.
  const std::vector<uint8_t> bytes = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x04, 0x7F, 0xFF, 0x00};
  for (uint8_t b : bytes) {
    port.send(b);
    EXPECT_EQ(boxReads(), b);
  }
  port.send('f');
  ASSERT_EQ(boxReads(), 'f');
  for (uint8_t b : bytes) boxSends({b});
  for (uint8_t b : bytes) {
    uint8_t got = 0;
    ASSERT_TRUE(port.receive(got));
    EXPECT_EQ(got, b);
  }
}

TEST_F(PtyTest, ASendDiscardsALateAnswer) {
  SerialPort port;
  ASSERT_EQ(port.open(slave_), OpenResult::Ok);
  boxSends({'X'});  // came after its reader had given up
  ASSERT_TRUE(inputArrives(port));
  port.send('f');
  ASSERT_EQ(boxReads(), 'f');
  boxSends({'Y'});
  uint8_t b = 0;
  ASSERT_TRUE(port.receive(b));
  EXPECT_EQ(b, 'Y');
}

TEST_F(PtyTest, ACommandsBytesAllReachABoxThatReadsThemLate) {
  SerialPort port;
  ASSERT_EQ(port.open(slave_), OpenResult::Ok);
  port.send('g');  // each send purges, but never what was sent before it
  port.send(0x00);
  port.send(0x80);
  EXPECT_EQ(boxReads(), 'g');
  EXPECT_EQ(boxReads(), 0x00);
  EXPECT_EQ(boxReads(), 0x80);
}

// The port's own settings come back when it closes: a terminal left raw would have no
// echo and no line editing for whoever uses it next.
TEST_F(PtyTest, CloseRestoresTheSettingsThePortHad) {
  const int other = ::open(slave_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  termios cooked{};
  ASSERT_EQ(tcgetattr(other, &cooked), 0);
  cooked.c_lflag |= ECHO | ICANON | ISIG;
  cfsetospeed(&cooked, B9600);
  ASSERT_EQ(tcsetattr(other, TCSANOW, &cooked), 0);
  ASSERT_EQ(tcgetattr(other, &cooked), 0);
  {
    SerialPort port;
    ASSERT_EQ(port.open(slave_), OpenResult::Ok);
    termios raw{};
    ASSERT_EQ(tcgetattr(other, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
  }
  termios back{};
  ASSERT_EQ(tcgetattr(other, &back), 0);
  EXPECT_EQ(back.c_lflag, cooked.c_lflag);
  EXPECT_EQ(back.c_iflag, cooked.c_iflag);
  EXPECT_EQ(back.c_oflag, cooked.c_oflag);
  EXPECT_EQ(back.c_cflag, cooked.c_cflag);
  EXPECT_EQ(cfgetospeed(&back), cfgetospeed(&cooked));
  ::close(other);
}

// What the box sent and nobody read is thrown away by the next send, and counted: the only
// sign of a noisy line that the workflows can see.
TEST_F(PtyTest, TheBytesASendThrowsAwayAreCounted) {
  SerialPort port;
  ASSERT_EQ(port.open(slave_), OpenResult::Ok);
  boxSends({0x55, 0xAA, 0x0D});
  ASSERT_TRUE(inputArrives(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all three in the queue
  EXPECT_EQ(port.discarded(), 0u);
  port.send('c');
  EXPECT_EQ(port.discarded(), 3u);
  EXPECT_EQ(boxReads(), 'c');
  boxSends({0x01});
  uint8_t b = 0;
  ASSERT_TRUE(port.receive(b));  // read: not thrown away
  port.send('c');
  EXPECT_EQ(port.discarded(), 3u);
}

TEST_F(PtyTest, ANoAnswerReadTakesAboutHalfASecond) {
  SerialPort port;
  ASSERT_EQ(port.open(slave_), OpenResult::Ok);
  uint8_t b = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(port.receive(b));
  // 500 ms and the scheduler's lateness; a longer wait costs the user seconds per failure.
  const int64_t ms = msSince(start);
  EXPECT_GE(ms, 495);
  EXPECT_LE(ms, 700);
}

TEST_F(PtyTest, ASecondOpenIsRefusedUntilTheFirstCloses) {
  SerialPort first;
  SerialPort second;
  ASSERT_EQ(first.open(slave_), OpenResult::Ok);
  EXPECT_EQ(second.open(slave_), OpenResult::CannotOpen);
  EXPECT_FALSE(second.isOpen());
  // Another program that takes no lock is kept out by TIOCEXCL, which root passes; as root,
  // ask an unprivileged child process, with the device's permissions opened up for it.
  if (geteuid() != 0) {
    EXPECT_EQ(openErrno(slave_), EBUSY);
  } else {
    ASSERT_EQ(::chmod(slave_.c_str(), 0666), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 ? openErrno(slave_) : 255);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EBUSY);
  }
  first.close();
  EXPECT_EQ(second.open(slave_), OpenResult::Ok);
}

// A mode byte is the last thing sent before the port is handed over: closed at once, then
// opened again after the user's message. It must still reach a box that reads it late.
TEST_F(PtyTest, AByteSentJustBeforeClosingSurvivesTheReopen) {
  SerialPort port;
  ASSERT_EQ(port.open(slave_), OpenResult::Ok);
  port.send('3');
  port.close();
  ASSERT_EQ(port.open(slave_), OpenResult::Ok);
  EXPECT_EQ(boxReads(), '3');
  // What the box sent before the open is stale, and is still thrown away.
  boxSends({'X'});
  port.close();
  ASSERT_EQ(port.open(slave_), OpenResult::Ok);
  boxSends({'Y'});
  uint8_t b = 0;
  ASSERT_TRUE(port.receive(b));
  EXPECT_EQ(b, 'Y');
}

TEST_F(PtyTest, ReopeningAndClosingTwiceLeakNothing) {
  SerialPort port;
  ASSERT_EQ(port.open(slave_), OpenResult::Ok);
  const size_t open = openDescriptors();
  ASSERT_EQ(port.open(slave_), OpenResult::Ok);  // the port itself does not lock it out
  EXPECT_EQ(openDescriptors(), open);
  port.close();
  port.close();
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(openDescriptors(), open - 1);
  port.send('f');
  uint8_t b = 0;
  EXPECT_FALSE(port.receive(b));
}

TEST_F(PtyTest, AVanishedDeviceFailsAtOnce) {
  SerialPort port;
  ASSERT_EQ(port.open(slave_), OpenResult::Ok);
  // The box goes away while a read is waiting for it …
  std::thread unplug([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closeMaster();
  });
  uint8_t b = 0;
  auto start = Clock::now();
  EXPECT_FALSE(port.receive(b));
  unplug.join();
  EXPECT_LT(msSince(start), 400);
  // … and every later exchange fails without waiting.
  start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    port.send('b');
    EXPECT_FALSE(port.receive(b));
  }
  EXPECT_LT(msSince(start), 400);
  port.close();
}

// The whole chain, wrappers over the serial code, against a box on the other side of the pty
// that answers only after a command's last argument byte, as the real box does.
TEST_F(PtyTest, CommandsRunOverThePort) {
  std::thread box([this] {
    int argsLeft = 0;
    for (;;) {
      const int b = boxReads();
      if (b < 0) return;
      if (argsLeft > 0) {
        if (--argsLeft == 0) boxSends({0x0D});
        continue;
      }
      if (b == 'g') {
        argsLeft = 2;
      } else if (b == 'f') {
        for (char c : std::string("TARVIK-09")) boxSends({static_cast<uint8_t>(c)});
      } else if (b == 'z') {
        return;  // unplugged
      } else {
        boxSends({0x0D});
      }
    }
  });
  SerialPort port;
  test::RecordingNotifier notifier;
  SimpleComm comm{port, notifier};
  ProgCommands commands{comm, notifier};
  ASSERT_TRUE(comm.OpenPort(slave_));
  std::string version;
  EXPECT_TRUE(commands.ReadVersion(version));
  EXPECT_EQ(version, "TARVIK-09");
  EXPECT_TRUE(commands.PowerOn());
  EXPECT_TRUE(commands.SetSize(0x0D0D));  // argument bytes that look like acknowledgements
  EXPECT_TRUE(commands.PowerOff());
  comm.SendByte('z');
  box.join();
  EXPECT_TRUE(notifier.events.empty());
  comm.ClosePort();
}

}  // namespace
}  // namespace tarvik
