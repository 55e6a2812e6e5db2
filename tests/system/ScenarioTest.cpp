// The scenario table's POSIX runner: each row of tests/scenarios/scenarios.txt that this target
// takes runs against the built agent in a private host (a copy of build/bin, a service-manager
// root, the worker); a row for Windows alone is skipped with the table's reason.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/SkipOrFail.h"
#include "tests/system/AgentHost.h"
#include "tests/system/ScenarioTable.h"

// Rows show in test output by their name.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs each table row as one parameterised test: Run finds a step's verb in a map of member
// functions and calls the function with the step's argument. Steps pass results on through
// members, such as the last program's output and duration, the expected code, the events and
// commands already checked, and the processes and sockets opened. The order of the lines in a row
// therefore matters. A fatal failure or a skip ends the row, while a failed EXPECT lets the later
// steps run.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  // An empty list has no entries; without this line it would have one empty entry, and a step that
  // expects nothing new would fail.
  if (text.empty()) return parts;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(separator, from)) != std::string::npos;) {
    parts.push_back(text.substr(from, at - from));
    from = at + separator.size();
  }
  parts.push_back(text.substr(from));
  return parts;
}

// "\r", "\n" and "\t" as the characters they name.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && std::string("rnt").find(text[i + 1]) != 3) {
      out += text[i + 1] == 'r' ? '\r' : text[i + 1] == 'n' ? '\n' : '\t';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool Until(const std::function<bool()>& condition, int milliseconds = 10000) {
  for (auto end = Clock::now() + std::chrono::milliseconds(milliseconds); Clock::now() < end;) {
    if (condition()) return true;
    usleep(20000);
  }
  // One more look after the deadline, so that a condition met during the last sleep still counts.
  return condition();
}

// The exit status a POSIX process gives for a result code: success 0, else the low 8 bits of the
// error number, 255 when those are zero.
int StatusOf(std::uint32_t code) {
  // The number is the low 10 bits. For 0x06110 it is 0x110, whose low 8 bits give status 16; for
  // 0x100 those bits are zero and the status is 255, so that a failure never looks like success.
  std::uint32_t number = code & 0x3FF;
  if (number == 0) return 0;
  return (number & 0xFF) != 0 ? static_cast<int>(number & 0xFF) : 255;
}

// The expectation "0x06110" holds the low 20 bits of a code, "0xc0000005" a whole code.
bool SameCode(std::uint32_t code, const std::string& expected) {
  std::uint32_t want = std::stoul(expected, nullptr, 16);
  // The length of the text chooses the comparison: "0x06110" has 7 characters, so 0x12306110
  // matches it, because the upper 12 bits are dropped. A longer text must match in all 32 bits.
  return expected.size() > 7 ? code == want : (code & 0xFFFFF) == want;
}

std::string Hex(std::uint32_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// An event "TYPE ID TEXT" of the table; braces mark the insertion strings, which Windows shows
// apart and which are part of the text here.
std::string EventAsShown(const std::string& entry) {
  std::string shown;
  for (char c : entry) {
    if (c != '{' && c != '}') shown += c;
  }
  return shown;
}

class ScenarioRun {
 public:
  explicit ScenarioRun(const Scenario& scenario) : scenario_(scenario) {}
  // This body runs before host_ is destroyed, so the frozen processes are already killed when the
  // host's own destructor runs.
  ~ScenarioRun() {
    for (int pid : frozen_) kill(pid, SIGKILL);  // a stopped process would not see SIGTERM
    for (int fd : idle_) close(fd);
  }

  void Run() {
    for (const ScenarioStep& step : scenario_.steps) {
      if (step.only == "windows") continue;
      if (!RunStep(step)) return;
    }
  }

 private:
  using Action = void (ScenarioRun::*)(const std::string&);
  static const std::map<std::string, Action>& Actions();

  // Every failure of a step is told at the table's line, with the step, so that a failing row
  // leads with scenarios.txt:LINE and what was expected and seen, not with a line of this file.
  // False when the row cannot go on (a fatal failure or a skip).
  bool RunStep(const ScenarioStep& step) {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      auto action = Actions().find(step.verb);
      if (action == Actions().end()) {
        ADD_FAILURE() << "no such step on this target";
      } else {
        (this->*(action->second))(Placed(step.argument));
      }
    }
    bool goOn = true;
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult& result = results.GetTestPartResult(i);
      // Expect's own words need no place in this file; a gtest assertion's do.
      std::string message = result.message();
      const std::string plain = "Failed\n";
      const bool inWords = message.rfind(plain, 0) == 0;
      if (inWords) message.erase(0, plain.size());
      std::string told =
          result.skipped() ? message : "step: " + step.verb + " " + step.argument + "\n" + message;
      if (!result.skipped() && !inWords && result.file_name() != nullptr) {
        told += "\n(checked at " + std::string(result.file_name()) + ":" +
                std::to_string(result.line_number()) + ")";
      }
      ::testing::internal::AssertHelper(result.type(), KV_SCENARIO_TABLE, step.line, told.c_str()) =
          ::testing::Message();
      goOn = goOn && !result.fatally_failed() && !result.skipped();
    }
    return goOn;
  }

  // A check of the table's: what it expected and what was seen, in words.
  static void Expect(bool held, const std::string& expected, const std::string& seen) {
    if (!held) ADD_FAILURE() << "expected " << expected << "\n  saw: " << seen;
  }

  std::string Placed(std::string text) const {
    for (const auto& [name, value] : placed_) {
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
        text.replace(at, name.size(), value);
    }
    return text;
  }
  std::vector<std::string> Output() const { return Lines(last_.output); }
  std::vector<std::string> History() const {
    // Each line leads with its time, which the table does not know.
    std::vector<std::string> lines = Lines(host_.Run("sc", {"history", "KvAgent"}).output);
    for (std::string& line : lines) {
      if (line.rfind("time=", 0) == 0 && line.find(' ') != std::string::npos)
        line.erase(0, line.find(' ') + 1);
    }
    return lines;
  }
  // "TYPE ID TEXT" of every event, oldest first, the type as its number (sc names it).
  std::vector<std::string> Events() const {
    static const std::map<std::string, std::string> kTypes = {
        {"error", "1"}, {"warning", "2"}, {"information", "4"}};
    std::vector<std::string> events;
    std::regex event(R"(type=(\S+) id=(\d+) text="(.*)\")");
    for (const auto& line : Lines(host_.Run("sc", {"events"}).output)) {
      std::smatch match;
      if (!std::regex_search(line, match, event)) continue;
      auto type = kTypes.find(match[1].str());
      events.push_back((type != kTypes.end() ? type->second : match[1].str()) + " " +
                       match[2].str() + " " + match[3].str());
    }
    return events;
  }
  // The worker's commands in order: all of them, or all but the logon (6), which goes out once
  // per process at a time of the agent's choosing and is counted apart.
  std::vector<std::string> Commands(bool withLogon) const {
    std::vector<std::string> commands;
    std::regex packet(R"(packet command=(\d+))");
    for (const auto& line : Lines(host_.ReadFile("../worker.log"))) {
      std::smatch match;
      if (std::regex_search(line, match, packet) && (withLogon || match[1] != "6"))
        commands.push_back(match[1]);
    }
    return commands;
  }
  std::string Query() const { return host_.Run("sc", {"query", "KvAgent"}).output; }

  void Without(const std::string& file) { host_.Remove(file); }
  void Write(const std::string& argument) {
    std::size_t blank = argument.find(' ');
    std::ofstream(host_.Bin() + "/" + argument.substr(0, blank), std::ios::binary)
        << Unescaped(argument.substr(blank + 1));
  }
  void Fake(const std::string& argument) {
    std::size_t blank = argument.find(' ');
    if (blank == std::string::npos) return host_.UseFake(argument);
    host_.UseFake(argument.substr(0, blank), argument.substr(blank + 1));
  }
  // The planted library in a directory on PATH and LD_LIBRARY_PATH and in the directory every
  // later program starts in; it writes bin/planted.marker when loaded.
  void Plant(const std::string& module) {
    const std::string planted = std::string(KV_FAKES_DIR) + "/planted/" + module + ".dll";
    for (const char* place : {"/on-path", "/current"}) {
      fs::create_directory(host_.Directory() + place);
      fs::copy_file(planted, host_.Directory() + place + "/" + module + ".dll");
    }
    const char* path = std::getenv("PATH");
    host_.SetEnvironment("PATH", host_.Directory() + "/on-path:" + (path ? path : ""));
    host_.SetEnvironment("LD_LIBRARY_PATH", host_.Directory() + "/on-path");
    host_.SetEnvironment("KV_PLANTED_MARKER", host_.Bin() + "/planted.marker");
    host_.SetWorkingDirectory(host_.Directory() + "/current");
  }
  void Env(const std::string& assignment) {
    std::size_t equals = assignment.find('=');
    host_.SetEnvironment(assignment.substr(0, equals), assignment.substr(equals + 1));
  }
  void Worker(const std::string&) {
    worker_ = host_.StartWorker();
    ASSERT_GT(worker_, 0);
  }
  // The worker's threads as the host counts them, or -1.
  long CountWorkerThreads() const {
    std::ifstream status("/proc/" + std::to_string(worker_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    }
    return -1;
  }
  void WorkerThreads(const std::string&) {
    workerThreads_ = CountWorkerThreads();
    ASSERT_GT(workerThreads_, 0);
  }
  void WorkerThreadsWithin(const std::string& more) {
    const long now = CountWorkerThreads();
    Expect(now > 0 && now <= workerThreads_ + std::stol(more),
           "the worker's threads within " + more + " of " + std::to_string(workerThreads_),
           "the worker has " + std::to_string(now));
  }
  void Watch(const std::string&) {}  // the manager keeps every report of the run
  void RunProgram(const std::string& argument) {
    std::vector<std::string> words = Split(argument, " ");
    const std::string program = words.front();
    words.erase(words.begin());
    auto began = Clock::now();
    last_ = host_.Run(program, words);
    took_ = Clock::now() - began;
  }
  void Exit(const std::string& expected) {
    expected_ = expected;
    const std::string seen =
        "exit status " + std::to_string(last_.status) + ", output:\n" + last_.output;
    if (expected == "failure") {
      Expect(last_.status != 0, "a failing exit status", seen);
    } else {
      const int status = StatusOf(std::stoul(expected, nullptr, 16));
      Expect(last_.status == status,
             "exit status " + std::to_string(status) + " (the code " + expected + ")", seen);
    }
  }
  void TraceLines(const std::string& count) {
    std::string whole = host_.ReadFile("KvAgent.log");
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), std::stol(count)) << whole;
    EXPECT_EQ(host_.LogMessages().size(), std::stoul(count)) << whole;
  }
  void TraceExit(const std::string& error) {
    std::regex trace("FUN-->wWinMain,LINE-->[0-9]+\\. Err=" + error +
                     ",Ret=0x([0-9a-f]+)\\(line:([0-9]+)\\)");
    std::smatch match;
    std::vector<std::string> log = host_.LogMessages();
    auto line = std::find_if(log.begin(), log.end(), [&](const std::string& message) {
      return std::regex_match(message, match, trace);
    });
    ASSERT_NE(line, log.end()) << host_.ReadFile("KvAgent.log");
    std::uint32_t code = std::stoul(match[1], nullptr, 16);
    Expect(SameCode(code, expected_), "wWinMain to trace the code " + expected_, Hex(code));
    EXPECT_EQ(StatusOf(code), last_.status);
    EXPECT_EQ(code >> 20, std::stoul(match[2]));
    placed_["$code"] = Hex(code);
    placed_["$line"] = match[2];
  }
  void OutputLine(const std::string& text) {
    auto lines = Output();
    Expect(std::find(lines.begin(), lines.end(), text) != lines.end(),
           "the output line \"" + text + "\"", "the output:\n" + last_.output);
  }
  void OutputMatch(const std::string& pattern) {
    std::regex wanted(pattern, std::regex::extended);
    auto lines = Output();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::regex_search(line, wanted);
    })) << last_.output;
  }
  void OutputCount(const std::string& argument) {
    std::size_t blank = argument.find(' ');
    const std::string text = argument.substr(blank + 1);
    auto lines = Output();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(text) != std::string::npos; }),
        std::stol(argument.substr(0, blank)))
        << last_.output;
  }
  void OutputLines(const std::string& argument) {
    std::size_t blank = argument.find(' ');
    auto lines = Output();
    EXPECT_EQ(lines, std::vector<std::string>(std::stoul(argument.substr(0, blank)),
                                              argument.substr(blank + 1)));
  }
  void File(const std::string& argument) {
    std::size_t blank = argument.find(' ');
    std::string content = host_.ReadFile(argument.substr(0, blank));
    const std::string wanted = Unescaped(argument.substr(blank + 1));
    Expect(content.find(wanted) != std::string::npos,
           argument.substr(0, blank) + " to hold \"" + wanted + "\"", "the file:\n" + content);
  }
  void FileEmpty(const std::string& file) { EXPECT_EQ(host_.ReadFile(file), ""); }
  // What the service's process still does after its stopped report comes a moment later.
  void FileSoon(const std::string& argument) {
    std::size_t blank = argument.find(' ');
    const std::string wanted = Unescaped(argument.substr(blank + 1));
    std::string content;
    for (int i = 0; i < 500 && content.find(wanted) == std::string::npos; ++i) {
      if (i > 0) usleep(10000);
      content = host_.ReadFile(argument.substr(0, blank));
    }
    Expect(content.find(wanted) != std::string::npos,
           argument.substr(0, blank) + " to hold \"" + wanted + "\" within 5 s",
           "the file:\n" + content);
  }
  void FileStarts(const std::string& argument) {
    std::size_t blank = argument.find(' ');
    std::string content = host_.ReadFile(argument.substr(0, blank));
    EXPECT_GT(content.size(), 1000u);
    EXPECT_EQ(content.rfind(argument.substr(blank + 1), 0), 0u);
  }
  void Marker(const std::string&) {
    std::string marker = host_.ReadFile("KvConfig.ini");
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(marker, match, std::regex("\\[Install\\]\r\nService=(-?\\d+)\r\n")))
        << marker;
    if (expected_ != "failure") {
      Expect(SameCode(static_cast<std::uint32_t>(std::stoll(match[1])), expected_),
             "the marker to hold the code " + expected_, "KvConfig.ini:\n" + marker);
    }
  }
  void RootIsAFile(const std::string& text) {
    fs::remove(host_.Root());
    std::ofstream(host_.Root()) << text;
  }
  void RootFile(const std::string& text) { EXPECT_EQ(host_.ReadFile("../root"), text); }
  void State(const std::string& name) {
    std::regex shown(name == "gone" ? std::string("FAILED 1060")
                                    : "STATE +: [0-9]+ +" + name + "\n");
    std::string query;
    EXPECT_TRUE(Until([&] { return std::regex_search(query = Query(), shown); })) << query;
  }
  void ExitCode(const std::string& code) {
    std::string query = Query();
    EXPECT_TRUE(std::regex_search(query, std::regex("WIN32_EXIT_CODE +: " + code + " "))) << query;
  }
  void EventList(const std::string& list) {
    std::vector<std::string> expected;
    for (const std::string& entry : Split(list, " | ")) expected.push_back(EventAsShown(entry));
    std::vector<std::string> fresh;
    Until([&] {
      std::vector<std::string> all = Events();
      fresh.assign(all.begin() + std::min(eventsSeen_, all.size()), all.end());
      return fresh.size() >= expected.size();
    });
    EXPECT_EQ(fresh, expected);
    eventsSeen_ += fresh.size();
  }
  void Status(const std::string& line) {
    std::vector<std::string> history = History();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back(), line);
  }
  void HistoryList(const std::string& list) {
    std::vector<std::string> expected = Split(list, " | ");
    std::vector<std::string> history = History();
    ASSERT_EQ(history.size(), expected.size()) << list;
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_TRUE(std::regex_match(history[i], std::regex(expected[i], std::regex::extended)))
          << history[i];
  }
  void HistoryLast(const std::string& line) {
    std::vector<std::string> history;
    EXPECT_TRUE(Until([&] { return !(history = History()).empty() && history.back() == line; }))
        << (history.empty() ? "no history" : history.back());
  }
  void StoppedWith(const std::string& expected) {
    std::smatch match;
    std::regex stopped("state=1 .* exit=0x([0-9a-f]+)");
    std::string last;
    ASSERT_TRUE(Until([&] {
      std::vector<std::string> history = History();
      last = history.empty() ? "" : history.back();
      return std::regex_match(last, match, stopped);
    })) << last;
    std::uint32_t code = std::stoul(match[1], nullptr, 16);
    if (expected == "failure") {
      EXPECT_NE(code, 0u);
    } else {
      EXPECT_TRUE(SameCode(code, expected)) << last;
    }
    placed_["$exit"] = Hex(code);
  }
  void WorkerLog(const std::string& text) { EXPECT_TRUE(host_.WaitForText("worker.log", text)); }
  void WorkerLogCount(const std::string& argument) {
    std::size_t blank = argument.find(' ');
    const std::string text = argument.substr(blank + 1);
    const long wanted = std::stol(argument.substr(0, blank));
    auto count = [&] {
      auto lines = Lines(host_.ReadFile("../worker.log"));
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    Until([&] { return count() >= wanted; }, 5000);
    EXPECT_EQ(count(), wanted);
  }
  void CommandList(const std::string& list) {
    std::vector<std::string> expected = Split(list, " ");
    std::vector<std::string> fresh;
    Until(
        [&] {
          std::vector<std::string> all = Commands(false);
          fresh.assign(all.begin() + std::min(commandsSeen_, all.size()), all.end());
          return fresh.size() >= expected.size();
        },
        5000);
    EXPECT_EQ(fresh, expected);
    commandsSeen_ += fresh.size();
  }
  void CommandCount(const std::string& argument) {
    std::size_t blank = argument.find(' ');
    const std::string code = argument.substr(0, blank);
    const long wanted = std::stol(argument.substr(blank + 1));
    auto count = [&] {
      auto all = Commands(true);
      return std::count(all.begin(), all.end(), code);
    };
    Until([&] { return count() >= wanted; }, 5000);
    EXPECT_EQ(count(), wanted);
  }
  // "CODE [EVENTTYPE] -> handler=N" (delivered, the handler returned N) or "-> error=N".
  void Control(const std::string& argument) {
    std::size_t arrow = argument.find(" -> ");
    std::vector<std::string> words = {"control", "KvAgent"};
    for (const std::string& word : Split(argument.substr(0, arrow), " ")) words.push_back(word);
    const std::string expected = argument.substr(arrow + 4);
    auto began = Clock::now();
    last_ = host_.Run("sc", words);
    took_ = Clock::now() - began;
    const std::string shown = expected.rfind("handler=", 0) == 0
                                  ? "handler result: " + expected.substr(8) + "\n"
                                  : "FAILED " + expected.substr(6) + ":";
    Expect(last_.output.find(shown) != std::string::npos, "sc to say \"" + shown + "\"",
           "sc's output:\n" + last_.output);
  }
  void TaskRunning(const std::string&) {
    std::ofstream(host_.Directory() + "/ipc/task-running") << "";
  }
  void TaskIdle(const std::string&) { fs::remove(host_.Directory() + "/ipc/task-running"); }
  void ConfigureService(const std::string&) { ASSERT_EQ(host_.ConfigureService().status, 0); }
  void SignalService(const std::string& name) {
    ASSERT_EQ(name, "TERM");
    const pid_t service = host_.ServicePid();
    ASSERT_GT(service, 0) << host_.ReadFile("KvAgent.log");
    ASSERT_EQ(kill(service, SIGTERM), 0);
  }
  void Trace(const std::string& text) {
    EXPECT_TRUE(host_.WaitForText("bin/KvAgent.log", text)) << host_.ReadFile("KvAgent.log");
  }
  // The code of the last action went to the product, and it is the one traced at the end.
  void ResultTraced(const std::string&) {
    std::smatch match;
    std::string results = host_.ReadFile("KvAgent.results");
    std::vector<std::string> lines = Lines(results);
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(std::regex_search(lines.back(), match, std::regex("code=0x([0-9a-f]+)")))
        << results;
    std::vector<std::string> log = host_.LogMessages();
    ASSERT_FALSE(log.empty());
    const std::string traced = "Ret=0x" + match[1].str() + "(";
    Expect(log.back().find(traced) != std::string::npos,
           "the last trace line to carry the reported code, " + traced, log.back());
  }
  void OpenEndpointDirectory(const std::string&) {
    fs::permissions(host_.Directory() + "/ipc", fs::perms::others_read, fs::perm_options::add);
  }
  // "ENDPOINT [OPTION...]": a relay client attached to the endpoint that echoes what it is sent
  // (or as the options say).
  void Serve(const std::string& argument) {
    std::vector<std::string> words = {"--serve", "--endpoint"};
    for (const std::string& word : Split(argument, " ")) words.push_back(word);
    peer_ = host_.Spawn("relayclient", words);
    ASSERT_GT(peer_, 0);
    ASSERT_TRUE(
        Until([&] { return host_.SpawnedOutput(peer_).find("serving\n") != std::string::npos; }));
  }
  void Served(const std::string& text) {
    EXPECT_TRUE(Until([&] { return host_.SpawnedOutput(peer_).find(text) != std::string::npos; }))
        << host_.SpawnedOutput(peer_);
  }
  void Freeze(int pid) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    frozen_.push_back(pid);
  }
  void FreezePeer(const std::string&) { Freeze(peer_); }
  void FreezeWorker(const std::string&) { Freeze(worker_); }
  void TookUnder(const std::string& seconds) {
    EXPECT_LT(took_, std::chrono::seconds(std::stol(seconds)));
  }
  void IdleConnections(const std::string& argument) {
    std::size_t blank = argument.find(' ');
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = host_.Directory() + "/ipc/" + argument.substr(blank + 1) + ".sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    for (long i = std::stol(argument.substr(0, blank)); i > 0; --i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      idle_.push_back(fd);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
    }
  }
  void IdleClosedWithin(const std::string& seconds) {
    auto end = Clock::now() + std::chrono::seconds(std::stol(seconds));
    for (int fd : idle_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd wait = {fd, POLLIN, 0};
      ASSERT_EQ(poll(&wait, 1, std::max<int>(0, static_cast<int>(left.count()))), 1)
          << "an idle connection was never closed";
      char byte;
      EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    }
  }
  // "stack-overflow FUNCTION": the crashing thread's frames, in Transmit.dll's symbols, hold it.
  void ReadDump(const std::string& arg) {
    const std::string overflow = "stack-overflow ";
    const bool inModule = arg.rfind(overflow, 0) == 0;
    std::string command =
        std::string("sh ") + KV_READ_DUMP_SCRIPT + " " + host_.Bin() + "/dump6.dmp " + host_.Bin() +
        (inModule ? "/Transmit.dll SIGSEGV " + arg.substr(overflow.size()) : "/KvAgent SIGSEGV");
    int read = std::system(command.c_str());
    if (WIFEXITED(read) && WEXITSTATUS(read) == 77)
      KV_SKIP_UNLESS_CI("no minidump reader is installed (scripts/setup)");
    EXPECT_EQ(read, 0) << command;
  }

  // "unsanitized REASON": the row needs what a sanitizer's runtime takes over.
  void Unsanitized(const std::string& reason) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << reason;
#else
    (void)reason;
#endif
  }

  long CountWorkerFiles() const {
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(worker_) + "/fd", error),
         end;
         !error && it != end; it.increment(error)) {
      ++count;
    }
    return error ? -1 : count;
  }
  void WorkerFiles(const std::string&) {
    workerFiles_ = CountWorkerFiles();
    ASSERT_GT(workerFiles_, 0);
  }
  // Relayed calls are carried by call links the worker offers, a descriptor each (its ordinary
  // links are 8 at most); it connects them as the calls come, so they may follow the last call
  // by a moment: looked at again until there or 5 s have passed.
  void WorkerFilesOver(const std::string& more) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    long now = CountWorkerFiles();
    while (now < workerFiles_ + std::stol(more) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = CountWorkerFiles();
    }
    Expect(now >= workerFiles_ + std::stol(more),
           "the worker's descriptors at least " + more + " over " + std::to_string(workerFiles_),
           "the worker has " + std::to_string(now));
  }

  const Scenario& scenario_;
  AgentHost host_;
  ProcessResult last_;
  Clock::duration took_{};
  std::string expected_ = "0";
  std::map<std::string, std::string> placed_;  // $code, $line, $exit: what earlier steps saw
  std::size_t eventsSeen_ = 0, commandsSeen_ = 0;
  int worker_ = -1, peer_ = -1;
  long workerThreads_ = -1;  // counted by worker-threads
  long workerFiles_ = -1;    // counted by worker-files
  std::vector<int> frozen_;
  std::vector<int> idle_;  // connections that never send
};

const std::map<std::string, ScenarioRun::Action>& ScenarioRun::Actions() {
  static const std::map<std::string, Action> actions = {
      {"without", &ScenarioRun::Without},
      {"write", &ScenarioRun::Write},
      {"fake", &ScenarioRun::Fake},
      {"plant", &ScenarioRun::Plant},
      {"env", &ScenarioRun::Env},
      {"worker", &ScenarioRun::Worker},
      {"watch", &ScenarioRun::Watch},
      {"run", &ScenarioRun::RunProgram},
      {"exit", &ScenarioRun::Exit},
      {"trace-lines", &ScenarioRun::TraceLines},
      {"trace-exit", &ScenarioRun::TraceExit},
      {"output", &ScenarioRun::OutputLine},
      {"output-match", &ScenarioRun::OutputMatch},
      {"output-count", &ScenarioRun::OutputCount},
      {"output-lines", &ScenarioRun::OutputLines},
      {"file", &ScenarioRun::File},
      {"file-empty", &ScenarioRun::FileEmpty},
      {"file-soon", &ScenarioRun::FileSoon},
      {"file-starts", &ScenarioRun::FileStarts},
      {"marker", &ScenarioRun::Marker},
      {"root-is-a-file", &ScenarioRun::RootIsAFile},
      {"root-file", &ScenarioRun::RootFile},
      {"state", &ScenarioRun::State},
      {"exit-code", &ScenarioRun::ExitCode},
      {"events", &ScenarioRun::EventList},
      {"status", &ScenarioRun::Status},
      {"history", &ScenarioRun::HistoryList},
      {"history-last", &ScenarioRun::HistoryLast},
      {"stopped-with", &ScenarioRun::StoppedWith},
      {"worker-log", &ScenarioRun::WorkerLog},
      {"worker-log-count", &ScenarioRun::WorkerLogCount},
      {"commands", &ScenarioRun::CommandList},
      {"command-count", &ScenarioRun::CommandCount},
      {"control", &ScenarioRun::Control},
      {"task-running", &ScenarioRun::TaskRunning},
      {"task-idle", &ScenarioRun::TaskIdle},
      {"configure-service", &ScenarioRun::ConfigureService},
      {"signal-service", &ScenarioRun::SignalService},
      {"trace", &ScenarioRun::Trace},
      {"result-traced", &ScenarioRun::ResultTraced},
      {"open-endpoint-directory", &ScenarioRun::OpenEndpointDirectory},
      {"serve", &ScenarioRun::Serve},
      {"served", &ScenarioRun::Served},
      {"freeze-peer", &ScenarioRun::FreezePeer},
      {"freeze-worker", &ScenarioRun::FreezeWorker},
      {"took-under", &ScenarioRun::TookUnder},
      {"idle-connections", &ScenarioRun::IdleConnections},
      {"worker-threads", &ScenarioRun::WorkerThreads},
      {"worker-threads-within", &ScenarioRun::WorkerThreadsWithin},
      {"worker-files", &ScenarioRun::WorkerFiles},
      {"worker-files-over", &ScenarioRun::WorkerFilesOver},
      {"idle-closed-within", &ScenarioRun::IdleClosedWithin},
      {"read-dump", &ScenarioRun::ReadDump},
      {"unsanitized", &ScenarioRun::Unsanitized},
  };
  return actions;
}

class ScenarioRow : public ::testing::TestWithParam<Scenario> {};

TEST_P(ScenarioRow, Runs) {
  const Scenario& scenario = GetParam();
  // The table is loaded while the tests are being registered, where nothing can fail properly, so
  // a loading error travels in the row and is reported here.
  ASSERT_EQ(scenario.error, "");
  const std::string reason = NotForPosix(scenario);
  // Leaves the test before a ScenarioRun exists, so no host is set up for a skipped row.
  if (!reason.empty()) GTEST_SKIP() << reason;
  ScenarioRun(scenario).Run();
}

std::string RowName(const ::testing::TestParamInfo<Scenario>& info) {
  std::string name = info.param.name;
  // GoogleTest accepts only letters, digits and underscores in a parameter's name, and no
  // duplicates. "stop-twice" and "stop twice" both become "stop_twice", so row names must differ
  // in more than punctuation.
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
      '_');
  return name;
}

// Runs during static initialisation, before main. The build's accepted set is handed in as a
// define, so the table can write it as $accepted.
INSTANTIATE_TEST_SUITE_P(Table, ScenarioRow,
                         ::testing::ValuesIn(LoadScenarios(KV_SCENARIO_TABLE,
                                                           {{"accepted", KV_ACCEPTED}})),
                         RowName);

}  // namespace
