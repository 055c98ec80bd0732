#include "io/secret_mask.h"

#include <gtest/gtest.h>

namespace rigkit::io {
namespace {

TEST(MaskSecretsTest, Cases) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"credentials literal",
       R"(BACKUP DATABASE db TO S3 "b/p" CONFIG '{"region":"us-east-1"}' CREDENTIALS '{"aws_secret_access_key":"S3CR3T"}')",
       R"(BACKUP DATABASE db TO S3 "b/p" CONFIG '{"region":"us-east-1"}' CREDENTIALS '*****')"},
      {"escaped and doubled quotes run to the true end", R"(CREDENTIALS 'a\'b''c' AND 'kept')",
       R"(CREDENTIALS '*****' AND 'kept')"},
      {"double quotes and lower case", R"(credentials  "{\"key\":\"v\"}" rest)", R"(credentials  "*****" rest)"},
      {"customer key inside CONFIG, other keys stay",
       R"(CONFIG '{"region":"eu","x-amz-server-side-encryption-customer-key":"K3Y==","endpoint_url":"http://h"}')",
       R"(CONFIG '{"region":"eu","x-amz-server-side-encryption-customer-key":"*****","endpoint_url":"http://h"}')"},
      {"customer key with escaped quotes",
       R"(config "{\"X-Amz-Server-Side-Encryption-Customer-Key\": \"K3Y\", \"a\":1}")",
       R"(config "{\"X-Amz-Server-Side-Encryption-Customer-Key\": \"*****\", \"a\":1}")"},
      {"identified by", "CREATE USER 'u'@'%' IDENTIFIED BY 'pa''ss' WITH x",
       "CREATE USER 'u'@'%' IDENTIFIED BY '*****' WITH x"},
      {"identified by in lower case", "grant all to u identified   by \"p\"", "grant all to u identified   by \"*****\""},
      {"address with a password", "mysql://root:hunter2@10.0.0.1:3306/db and root:pw@host",
       "mysql://root:*****@10.0.0.1:3306/db and root:*****@host"},
      {"address without a password", "sshd: root@pts/0 user@host", "sshd: root@pts/0 user@host"},
      {"password option, both forms", "dravinctl --password s3cret --user root --PASSWORD=x2 --password",
       "dravinctl --password ***** --user root --PASSWORD=***** --password"},
      {"no secret", "root  1234  0.0 /usr/bin/dravind --port 3306 --config '/etc/x.cnf'\n\tdone: 12:30 ok\n",
       "root  1234  0.0 /usr/bin/dravind --port 3306 --config '/etc/x.cnf'\n\tdone: 12:30 ok\n"},
      {"keywords without literals", "CREDENTIALS are needed; CONFIG file; IDENTIFIED BY nothing",
       "CREDENTIALS are needed; CONFIG file; IDENTIFIED BY nothing"},
      {"unterminated literal is masked to the end", "CREDENTIALS 'abc", "CREDENTIALS '*****"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskSecrets(c.in), c.want);
  }
  const std::string binary("a\0b\xff\xfe CONFIG", 12);
  EXPECT_EQ(MaskSecrets(binary), binary);
}

// A cut-off statement is followed by the lines the checkers read; each mode
// masks the secret and keeps what it must of the rest.
TEST(MaskSecretsTest, MultiLineTextsPerMode) {
  const std::string oom = "01:02:03 ERROR: Nonfatal buffer manager memory allocation failure.\n";
  const std::string ood = "01:02:04 WARN: disk space is below the minimum\n";
  struct Case {
    const char* name;
    MaskMode mode;
    std::string in, want;
  } cases[] = {
      {"cut credentials in a trace log", MaskMode::Lines,
       "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\"aws_access_key_id\":\"AKIAXYZ (truncated)\n" + oom + ood,
       "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '*****\n" + oom + ood},
      {"cut identified by in a process list", MaskMode::Lines,
       "root 1 dravind -e CREATE USER u IDENTIFIED BY 'pw\nroot 2 [dravind] <defunct>\n",
       "root 1 dravind -e CREATE USER u IDENTIFIED BY '*****\nroot 2 [dravind] <defunct>\n"},
      {"cut customer key stays on its line", MaskMode::Lines,
       "CONFIG '{\"x-amz-server-side-encryption-customer-key\":\"K3Y\n" + oom,
       "CONFIG '{\"x-amz-server-side-encryption-customer-key\":\"*****\n" + oom},
      {"credentials keyword with its literal on the next line", MaskMode::Lines,
       "ps: credentials\n'not a secret of that line'\n", "ps: credentials\n'not a secret of that line'\n"},
      {"password option ends its line without a value", MaskMode::Lines, "dravinctl --password\nnext line\n",
       "dravinctl --password\nnext line\n"},
      {"password option on one of many lines", MaskMode::Lines, "a --password s3cret\n--password=x2 b\n",
       "a --password *****\n--password=***** b\n"},
      {"a closed literal on one line of many", MaskMode::Lines, "IDENTIFIED BY 'pw' ok\n" + oom,
       "IDENTIFIED BY '*****' ok\n" + oom},
      {"a cell is one statement", MaskMode::Statement, "CREATE PIPELINE p AS LOAD DATA S3 'b'\nCREDENTIALS\n'{\"k\":\n\"v\"}'",
       "CREATE PIPELINE p AS LOAD DATA S3 'b'\nCREDENTIALS\n'*****'"},
      {"a cut cell is masked to its end", MaskMode::Statement, "IDENTIFIED BY 'pw\nmore", "IDENTIFIED BY '*****"},
      {"a closed literal spans lines in a dump", MaskMode::Dump,
       "CREATE PIPELINE p AS LOAD DATA S3 'b'\nCREDENTIALS '{\"aws_secret_access_key\":\n\"S3CR3T\"}'\nINTO TABLE t;\n"
       "CREATE TABLE t (a INT);\n",
       "CREATE PIPELINE p AS LOAD DATA S3 'b'\nCREDENTIALS '*****'\nINTO TABLE t;\nCREATE TABLE t (a INT);\n"},
      {"a cut literal in a dump ends with its statement", MaskMode::Dump,
       "CREATE PIPELINE p AS LOAD DATA S3 'b'\nCREDENTIALS '{\"k\":\"v\nINTO TABLE t;  \nCREATE TABLE t (a TEXT DEFAULT 'x');\n"
       "CREATE USER u IDENTIFIED BY 'pw';\n",
       "CREATE PIPELINE p AS LOAD DATA S3 'b'\nCREDENTIALS '*****\nCREATE TABLE t (a TEXT DEFAULT 'x');\n"
       "CREATE USER u IDENTIFIED BY '*****';\n"},
      {"a cut literal in the dump's last statement ends with the dump", MaskMode::Dump,
       "CREATE TABLE t (a INT);\nCREATE USER u IDENTIFIED BY 'pw\nmore", "CREATE TABLE t (a INT);\nCREATE USER u IDENTIFIED BY '*****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskSecrets(c.in, c.mode), c.want);
  }
}

}  // namespace
}  // namespace rigkit::io
