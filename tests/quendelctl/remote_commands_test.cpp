// remote create, close and key: what they make of a session, what they print and how they end.
#include <dirent.h>
#include <gmock/gmock.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "quendelctl/run_quendelctl.h"
#include "support/appliance.h"
#include "support/device.h"
#include "support/server.h"

using namespace quendel::test;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

namespace {

constexpr char kConf[] = "/usr/arvo/etc/quendel.remote.conf";
constexpr char kSettingsFolder[] = "/usr/arvo/etc";
constexpr char kKeyFile[] = "/tmp/staff.pub";
constexpr char kPublicKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOt9wMP7oE+lxk5sv+/pfMDOPQmjrvOoYuaJp+dAnEwU staff\n";
constexpr char kAuthorizedKeys[] = "/run/quendelhome/.ssh/authorized_keys";
constexpr char kTool[] = "/usr/arvo/sbin/arvocloudserviceauth";
constexpr char kNotOpened[] = "No remote session was opened.\n";

class RemoteCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    SetIdentity();
    WriteFile(kKeyFile, kPublicKey);
  }
};

using RemoteCreateCommandTest = RemoteCommandTest;
using RemoteCloseCommandTest = RemoteCommandTest;
using RemoteKeyCommandTest = RemoteCommandTest;

bool AccountExists(const char* name) {
  return getpwnam(name) != nullptr;
}

std::set<std::string> Names(const char* folder) {
  std::set<std::string> names;
  DIR* const entries = opendir(folder);
  EXPECT_NE(entries, nullptr);
  for (const dirent* entry = nullptr; entries != nullptr && (entry = readdir(entries));) {
    names.insert(entry->d_name);
  }
  closedir(entries);
  return names;
}

}  // namespace

TEST_F(RemoteCreateCommandTest, OpensASession) {
  const Output output = Quendelctl({"remote", "create", "support", kKeyFile});
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(output.out, "The remote session is open for the account support.\n");
  EXPECT_THAT(output.err, IsEmpty());
  EXPECT_TRUE(AccountExists("support"));
  EXPECT_EQ(ReadFile(kAuthorizedKeys), kPublicKey);
  EXPECT_EQ(ReadFile(kConf), "remote_account=support\nstop_sshd_after_complete=no\n");
  EXPECT_THAT(Requests(), IsEmpty());
}

TEST_F(RemoteCreateCommandTest, NotesThatTheSshServiceIsToBeStopped) {
  const Output output = Quendelctl({"remote", "create", "support", kKeyFile, "--stop-sshd"});
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(ReadFile(kConf), "remote_account=support\nstop_sshd_after_complete=yes\n");
  EXPECT_FALSE(Exists("/run/sshd.pid"));  // nor is the service started
}

TEST_F(RemoteCreateCommandTest, PrintsJson) {
  const Output output =
      Quendelctl({"remote", "create", "support", "-", "--stop-sshd", "--json"}, kPublicKey);
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(output.out, "{\"stop_sshd\":true,\"success\":true,\"user\":\"support\"}\n");
  EXPECT_EQ(ReadFile(kAuthorizedKeys), kPublicKey);
}

TEST_F(RemoteCreateCommandTest, LeavesOnlyTheSessionFileAndThatForRoot) {
  std::set<std::string> names = Names(kSettingsFolder);
  EXPECT_EQ(Shell("umask 0; $quendelctl remote create support /tmp/staff.pub").status, 0);
  names.insert("quendel.remote.conf");
  EXPECT_EQ(Names(kSettingsFolder), names);
  struct stat status = {};
  ASSERT_EQ(stat(kConf, &status), 0);
  EXPECT_EQ(status.st_mode, S_IFREG | 0600U);
}

TEST_F(RemoteCreateCommandTest, RefusesASecondSession) {
  WriteFile(kConf, "remote_account=first\n");
  const std::set<std::string> names = Names(kSettingsFolder);
  const Output text = Quendelctl({"remote", "create", "support", kKeyFile});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, kNotOpened);
  EXPECT_EQ(text.err,
            std::string("quendelctl: a remote session is open already: ") + kConf + " exists\n");
  const Output json = Quendelctl({"remote", "create", "support", kKeyFile, "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(
      json.out,
      "{\"error\":\"No remote session was opened.\",\"reason\":\"failed\",\"stop_sshd\":false,"
      "\"success\":false,\"user\":\"support\"}\n");
  EXPECT_EQ(ReadFile(kConf), "remote_account=first\n");
  EXPECT_EQ(Names(kSettingsFolder), names);
  EXPECT_FALSE(AccountExists("support"));
  EXPECT_FALSE(Exists("/run/quendelhome"));
}

TEST_F(RemoteCreateCommandTest, OfTwoAtOnceOneOpensTheSession) {
  const Output output = Shell(
      "for user in one two three four; do"
      " { $quendelctl remote create $user /tmp/staff.pub >/dev/null; echo $? >/tmp/status.$user; } &"
      " done; wait; cat /tmp/status.* | sort");
  EXPECT_EQ(output.out, "0\n1\n1\n1\n");
  const std::string reason =
      std::string("quendelctl: a remote session is open already: ") + kConf + " exists\n";
  EXPECT_EQ(output.err, reason + reason + reason);
}

TEST_F(RemoteCreateCommandTest, RefusesALinkInThePlaceOfTheFile) {
  ASSERT_EQ(symlink("/tmp/elsewhere", kConf), 0);
  EXPECT_EQ(Quendelctl({"remote", "create", "support", kKeyFile}).status, 1);
  EXPECT_FALSE(Exists("/tmp/elsewhere"));
}

TEST_F(RemoteCreateCommandTest, FailsWithoutTheFolderForItsFile) {
  RemoveFile(kSettingsFolder);
  const Output output = Quendelctl({"remote", "create", "support", kKeyFile});
  EXPECT_EQ(output.status, 1);
  EXPECT_EQ(output.out, kNotOpened);
  EXPECT_EQ(output.err,
            std::string("quendelctl: cannot write ") + kConf + ": No such file or directory\n");
  EXPECT_FALSE(AccountExists("support"));
}

// An account that is not the session's would be deleted at its end.
TEST_F(RemoteCreateCommandTest, RefusesAnAccountOfSomebodyElse) {
  ASSERT_EQ(Shell("/usr/sbin/useradd --uid 1234 alice").status, 0);
  for (const std::string user : {"alice", "root"}) {
    const Output output = Quendelctl({"remote", "create", user, kKeyFile});
    EXPECT_EQ(output.status, 1);
    EXPECT_EQ(output.out, kNotOpened);
    EXPECT_EQ(output.err, "quendelctl: " + user +
                              " is an account of this device that is not for remote support\n");
    EXPECT_TRUE(AccountExists(user.c_str()));
    EXPECT_FALSE(Exists(kConf));
    EXPECT_FALSE(Exists("/run/quendelhome"));
  }
}

TEST_F(RemoteCreateCommandTest, TakesTheSupportAccountThatIsLeftOver) {
  ASSERT_EQ(Shell("/usr/sbin/useradd --uid 50001 --no-user-group --gid 100 support").status, 0);
  EXPECT_EQ(Quendelctl({"remote", "create", "support", kKeyFile}).status, 0);
  EXPECT_TRUE(Exists(kConf));
}

TEST_F(RemoteCreateCommandTest, OpensASessionWithoutWhatAnEarlierHolderLeft) {
  const std::string folder = "/run/quendelhome/.ssh";
  WriteFile(folder + "/authorized_keys/a-folder-in-its-place", "");
  WriteFile(folder + "/authorized_keys2", "an earlier holder's key");
  EXPECT_EQ(Quendelctl({"remote", "create", "support", kKeyFile}).status, 0);
  EXPECT_EQ(ReadFile(folder + "/authorized_keys"), ReadFile(kKeyFile));
  EXPECT_FALSE(Exists(folder + "/authorized_keys2"));
}

// The list of accounts is too long to be written here, the session's file is not.
TEST_F(RemoteCreateCommandTest, SaysWhenTheSessionHasToBeEnded) {
  ASSERT_EQ(Shell("/usr/sbin/useradd --uid 50001 --no-user-group --gid 100 support").status, 0);
  const Output output =
      Shell("trap '' XFSZ; ulimit -f 1; $quendelctl remote create support /tmp/staff.pub");
  EXPECT_EQ(output.status, 1);
  EXPECT_EQ(output.out,
            "The remote session is open in part only: end it with \"quendelctl remote close\".\n");
  EXPECT_TRUE(AccountExists("support"));
  EXPECT_EQ(Quendelctl({"remote", "close", "17"}).status, 0);
  EXPECT_FALSE(AccountExists("support"));
  EXPECT_FALSE(Exists(kConf));
}

TEST_F(RemoteCreateCommandTest, ClearsAwayWhatCouldNotBeMadeWhole) {
  // Longer than a file may be below.
  WriteFile("/tmp/long.pub",
            std::string(kPublicKey, strlen(kPublicKey) - 1) + std::string(15'000, '-'));
  const Output output =
      Shell("trap '' XFSZ; ulimit -f 10; $quendelctl remote create support /tmp/long.pub");
  EXPECT_EQ(output.status, 1);
  EXPECT_EQ(output.out, kNotOpened);
  EXPECT_THAT(output.err, HasSubstr("Failed to update '/run/quendelhome/.ssh/authorized_keys'"));
  EXPECT_FALSE(AccountExists("support"));
  EXPECT_FALSE(Exists("/run/quendelhome"));
  EXPECT_FALSE(Exists(kConf));
}

TEST_F(RemoteCreateCommandTest, RejectsAWrongCommandLine) {
  WriteFile("/tmp/nul.pub", std::string("key\0more", 8));
  WriteFile("/tmp/private",
            "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  struct Row {
    std::vector<std::string> arguments;
    const char* complaint;
  };
  const Row rows[] = {
      {{}, "USER is required"},
      {{"support"}, "KEYFILE is required"},
      {{"", kKeyFile}, "USER: not a name for an account: \n"},
      {{"a b", kKeyFile}, "USER: not a name for an account: a b\n"},
      {{"a=b", kKeyFile}, "USER: not a name for an account: a=b\n"},
      {{"a\"", kKeyFile}, "USER: not a name for an account: a\"\n"},
      {{"a\nremote_account=root", kKeyFile},
       "USER: not a name for an account: a\\x0aremote_account"},
      {{"\xc3\xa9", kKeyFile}, "USER: not a name for an account: \xc3\xa9\n"},
      {{"--", "-a", kKeyFile}, "USER: not a name for an account: -a\n"},
      {{"Upper", kKeyFile}, "USER: not a name for an account: Upper\n"},
      {{"1st", kKeyFile}, "USER: not a name for an account: 1st\n"},
      {{std::string(33, 'a'), kKeyFile}, "USER: not a name for an account: aaa"},
      {{"support", "/tmp/missing"}, "KEYFILE: cannot read /tmp/missing: No such file"},
      {{"support", "/tmp/nul.pub"}, "KEYFILE: /tmp/nul.pub is not a text\n"},
      {{"support", "/tmp/private"}, "KEYFILE: /tmp/private holds a private key\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> arguments = {"remote", "create"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const Output output = Quendelctl(arguments);
    EXPECT_EQ(output.status, 2) << row.complaint;
    EXPECT_THAT(output.out, IsEmpty());
    EXPECT_THAT(output.err, HasSubstr(row.complaint));
  }
  EXPECT_FALSE(Exists(kConf));
  EXPECT_FALSE(Exists("/run/quendelhome"));
}

// The key would open the account, so nothing but one plain key will do.
TEST_F(RemoteCreateCommandTest, RejectsWhatIsNotOnePublicKey) {
  const std::string key(kPublicKey, strlen(kPublicKey) - 1);
  const std::string neither = " is not a public key, or one with options\n";
  const struct {
    std::string text;
    std::string complaint;
  } kRows[] = {
      {"", neither},
      {"\n", neither},
      {"key", neither},
      {"ssh-ed25519", neither},
      {"ssh-ed25519 AAAA staff\n", neither},
      {"no-pty " + key, neither},
      {"command=\"sh\" " + key, neither},
      {"# comment " + key, neither},
      {"ssh-ed25519-cert-v01@openssh.com AAAA", neither},
      {key + "\n" + key + "\n", " has more than one line: one public key is needed\n"},
      {key + "\n\n", " has more than one line: one public key is needed\n"},
      {key + "\r\n", " is not a text\n"},
      {key + "\x1b[2J", " is not a text\n"},
      {key + std::string(20'000, ' '), " is longer than 16384 bytes\n"},
  };
  for (const auto& row : kRows) {
    WriteFile("/tmp/a.pub", row.text);
    const Output file = Quendelctl({"remote", "create", "support", "/tmp/a.pub"});
    EXPECT_EQ(file.status, 2) << row.text;
    EXPECT_THAT(file.err, StartsWith("quendelctl: KEYFILE: /tmp/a.pub" + row.complaint))
        << row.text;
    const Output input = Quendelctl({"remote", "create", "support", "-"}, row.text);
    EXPECT_EQ(input.status, 2) << row.text;
    EXPECT_THAT(input.err, StartsWith("quendelctl: KEYFILE: the standard input" + row.complaint));
  }
  EXPECT_FALSE(Exists(kConf));
}

TEST_F(RemoteCreateCommandTest, RejectsAKeyFileThatIsNoPlainFileOfTheCaller) {
  ASSERT_EQ(mkfifo("/tmp/fifo", 0600), 0);
  WriteFile("/tmp/other", kPublicKey);
  ASSERT_EQ(chown("/tmp/other", 1234, 1234), 0);
  ASSERT_EQ(symlink("/tmp/other", "/tmp/link"), 0);
  const struct {
    const char* file;
    const char* complaint;
  } kRows[] = {{"/dev/zero", " is not a file\n"},
               {"/dev/null", " is not a file\n"},
               {"/tmp", " is not a file\n"},
               {"/tmp/fifo", " is not a file\n"},
               {"/tmp/link", " is a link to what somebody else owns\n"}};
  for (const auto& row : kRows) {
    const Output output = Quendelctl({"remote", "create", "support", row.file});
    EXPECT_EQ(output.status, 2);
    EXPECT_THAT(output.err,
                StartsWith(std::string("quendelctl: KEYFILE: ") + row.file + row.complaint));
  }
  EXPECT_FALSE(Exists(kConf));
  ASSERT_EQ(symlink(kKeyFile, "/tmp/own"), 0);
  EXPECT_EQ(Quendelctl({"remote", "create", "support", "/tmp/own"}).status, 0);
}

TEST_F(RemoteCreateCommandTest, ReadsOfTheStandardInputNoMoreThanAKeyMayHave) {
  const Output output = Shell("$quendelctl remote create support - </dev/zero");
  EXPECT_EQ(output.status, 2);
  EXPECT_THAT(output.err, HasSubstr("the standard input is longer than 16384 bytes"));
}

TEST_F(RemoteCreateCommandTest, TakesNoKeyThatNobodyCouldExamine) {
  ASSERT_EQ(Shell("mount --bind /dev/null /usr/bin/ssh-keygen").status, 0);
  const Output output = Quendelctl({"remote", "create", "support", kKeyFile});
  EXPECT_EQ(output.status, 1);
  EXPECT_THAT(output.err,
              HasSubstr("the key could not be examined: cannot start /usr/bin/ssh-keygen"));
  EXPECT_FALSE(Exists(kConf));
}

TEST_F(RemoteCreateCommandTest, TakesANameOfEveryLengthThatAnAccountMayHave) {
  for (const std::string& name : {std::string("a"), "_" + std::string(31, '9')}) {
    EXPECT_EQ(Quendelctl({"remote", "create", name, kKeyFile}).status, 0) << name;
    EXPECT_EQ(Quendelctl({"remote", "close", "17"}).status, 0);
  }
}

TEST_F(RemoteCloseCommandTest, EndsASessionAsDone) {
  ASSERT_EQ(Quendelctl({"remote", "create", "support", kKeyFile}).status, 0);
  const Output output = Quendelctl({"remote", "close", "17"});
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(output.out,
            "The remote session is closed. The server accepted the report on request 17: done.\n");
  EXPECT_THAT(output.err, IsEmpty());
  EXPECT_FALSE(AccountExists("support"));
  EXPECT_FALSE(Exists("/run/quendelhome"));
  EXPECT_FALSE(Exists(kConf));
  ASSERT_EQ(Requests().size(), 1U);
  EXPECT_EQ(Requests()[0].line, "POST /action_progress/17/0/a1/b2/S1 HTTP/1.1");
  EXPECT_EQ(Quendelctl({"remote", "create", "support", kKeyFile}).status, 0);  // the next one
}

TEST_F(RemoteCloseCommandTest, EndsASessionAsFailed) {
  WriteFile(kConf, "remote_account=\n");
  const Output output = Quendelctl({"remote", "close", "17", "--failed"});
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(
      output.out,
      "The remote session is closed. The server accepted the report on request 17: failed.\n");
  ASSERT_EQ(Requests().size(), 1U);
  EXPECT_EQ(Requests()[0].line, "POST /action_progress/17/-1/a1/b2/S1 HTTP/1.1");
}

TEST_F(RemoteCloseCommandTest, PrintsJson) {
  WriteFile(kConf, "remote_account=\n");
  const Output done = Quendelctl({"remote", "close", "17", "--json"});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "{\"progress\":0,\"request_id\":17,\"success\":true}\n");
  const Output failed = Quendelctl({"remote", "close", "17", "--failed", "--json"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out,
            "{\"error\":\"No remote session is open.\",\"progress\":-1,\"reason\":\"no-session\","
            "\"request_id\":17,\"success\":false}\n");
}

TEST_F(RemoteCloseCommandTest, FailsWithoutASession) {
  const Output output = Quendelctl({"remote", "close", "17"});
  EXPECT_EQ(output.status, 1);
  EXPECT_EQ(output.out, "No remote session is open.\n");
  EXPECT_THAT(output.err, IsEmpty());
  EXPECT_THAT(Requests(), IsEmpty());
}

TEST_F(RemoteCloseCommandTest, CanBeRepeatedAfterTheServerDeclined) {
  ASSERT_EQ(Quendelctl({"remote", "create", "support", kKeyFile}).status, 0);
  Answer({.body = R"({"success":false})"});
  const Output declined = Quendelctl({"remote", "close", "17"});
  EXPECT_EQ(declined.status, 1);
  EXPECT_THAT(declined.err, HasSubstr("Failed to update progress to server\n"));
  EXPECT_TRUE(Exists(kConf));
  EXPECT_EQ(Quendelctl({"remote", "close", "17"}).status, 0);
  EXPECT_FALSE(Exists(kConf));
}

TEST_F(RemoteCloseCommandTest, RejectsAWrongCommandLine) {
  WriteFile(kConf, "remote_account=\n");
  const Output missing = Quendelctl({"remote", "close"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("ID is required"));
  const Output wrong = Quendelctl({"remote", "close", "1x"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_THAT(wrong.err, HasSubstr("ID: 1x is not a whole number that fits 32 bits"));
  EXPECT_TRUE(Exists(kConf));
  EXPECT_THAT(Requests(), IsEmpty());
}

TEST_F(RemoteKeyCommandTest, ShowsTheKeyOfTheTool) {
  const Output text = Quendelctl({"remote", "key"});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(text.out, MatchesRegex("[0-9a-f]{64}\n"));
  EXPECT_THAT(text.err, IsEmpty());
  EXPECT_EQ(Quendelctl({"remote", "key"}).out, text.out);
  EXPECT_EQ(FromJsonLine(Quendelctl({"remote", "key", "--json"}).out)["key"], text.out);
}

TEST_F(RemoteKeyCommandTest, PrintsTheBytesAsTheyAre) {
  InstallTool(kTool, R"(printf 'a\0\033[2J\377')");
  const Output text = Quendelctl({"remote", "key"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, std::string("a\0\x1b[2J\xff", 7));
  const Output json = Quendelctl({"remote", "key", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"key\":null,\"key_hex\":\"61001b5b324aff\",\"success\":true}\n");
}

TEST_F(RemoteKeyCommandTest, LeavesOutTheZeroBytesAtTheEnd) {
  InstallTool(kTool, R"(printf 'a\0b\0\0')");
  EXPECT_EQ(Quendelctl({"remote", "key"}).out, std::string("a\0b", 3));
  EXPECT_EQ(Quendelctl({"remote", "key", "--json"}).out,
            "{\"key\":\"a\\u0000b\",\"key_hex\":\"610062\",\"success\":true}\n");
}

TEST_F(RemoteKeyCommandTest, DoesNotLetTheKeyActOnATerminal) {
  InstallTool(kTool, R"(printf 'a\tb\n\033[2J')");
  const Output output = Shell("script -qec \"$quendelctl remote key\" /dev/null");
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(output.out, "a\tb\r\n\\x1b[2J");
}

TEST_F(RemoteKeyCommandTest, KeepsTheKeyOutOfTheLog) {
  InstallTool(kTool, "printf secret; exit 1");
  const Output shown = Quendelctl({"remote", "key"});
  EXPECT_EQ(shown.out, "secret");
  const Output full = Shell("$quendelctl remote key >/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_THAT(shown.err + full.err + ReadFile("/run/syslog.txt"), Not(HasSubstr("secret")));
}

TEST_F(RemoteKeyCommandTest, FailsWithoutAKey) {
  InstallTool(kTool, "true");
  const Output text = Quendelctl({"remote", "key"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "There is no session key.\n");
  EXPECT_THAT(text.err, HasSubstr("Failed to read relay status ()"));
  const Output json = Quendelctl({"remote", "key", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out,
            "{\"error\":\"There is no session key.\",\"reason\":\"failed\",\"success\":false}\n");
}

TEST_F(RemoteKeyCommandTest, ShowsNoKeyThatIsCut) {
  InstallTool(kTool, "head -c 65535 /dev/zero | tr '\\0' k");
  EXPECT_EQ(Quendelctl({"remote", "key"}).out, std::string(65535, 'k'));
  InstallTool(kTool, "head -c 65536 /dev/zero | tr '\\0' k");
  const Output output = Quendelctl({"remote", "key"});
  EXPECT_EQ(output.status, 1);
  EXPECT_EQ(output.out, "The session key is too long.\n");
  EXPECT_EQ(output.err, "quendelctl: the session key may be longer than what was read of it\n");
}

TEST_F(RemoteKeyCommandTest, TakesNoArguments) {
  const Output output = Quendelctl({"remote", "key", "x"});
  EXPECT_EQ(output.status, 2);
  EXPECT_THAT(output.out, IsEmpty());
}

TEST_F(RemoteCommandTest, NeedsACommandOfItsOwn) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"remote"}, {"remote", "open"}, {"remote", "key", "close", "17"}}) {
    const Output output = Quendelctl(arguments);
    EXPECT_EQ(output.status, 2);
    EXPECT_THAT(output.out, IsEmpty());
    EXPECT_THAT(output.err, StartsWith("quendelctl: "));
  }
  const Output help = Quendelctl({"remote", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"create", "close", "key"}) {
    EXPECT_THAT(help.out, HasSubstr(std::string("\n  ") + command + " "));
  }
}
