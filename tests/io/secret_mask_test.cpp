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
       "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\"aws_access_key_id\":\"***** (truncated)\n" + oom + ood},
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

// Every form in every mode. A log entry begins with its header; lines
// without one go on the entry before them.
TEST(MaskSecretsTest, FormsInEveryMode) {
  const std::string h1 = "0000000001 2026-12-17 10:00:00.000001 INFO: ";
  const std::string h2 = "0000000002 2026-12-17 10:00:01.000002 INFO: ";
  struct Want {
    std::string statement, lines, log, dump;
  };
  auto all = [](const std::string& s) { return Want{s, s, s, s}; };
  struct Case {
    const char* name;
    std::string in;
    Want want;
  };
  const std::string oom = ") failed: Not enough memory available to complete the current request";
  const Case cases[] = {
      // What a statement written over several lines leaves in a log.
      {"credentials literal over several lines",
       h1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\"aws_access_key_id\":\"AKIA1\",\n"
            "  \"aws_secret_access_key\":\"S3CR3T\"}'\n" + h2 + "done 'x'\n",
       {h1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '*****'\n" + h2 + "done 'x'\n",
        h1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\"aws_access_key_id\":\"*****\",\n"
             "  \"aws_secret_access_key\":\"S3CR3T\"}'\n" + h2 + "done 'x'\n",
        h1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '*****'\n" + h2 + "done 'x'\n",
        h1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '*****'\n" + h2 + "done 'x'\n"}},
      {"credentials keyword ends its line",
       h1 + "CREATE PIPELINE p AS LOAD DATA S3 'b' CREDENTIALS\n  '{\"k\":\"S3CR3T\"}' INTO TABLE t\n" + h2 + "ok\n",
       {h1 + "CREATE PIPELINE p AS LOAD DATA S3 'b' CREDENTIALS\n  '*****' INTO TABLE t\n" + h2 + "ok\n",
        h1 + "CREATE PIPELINE p AS LOAD DATA S3 'b' CREDENTIALS\n  '{\"k\":\"S3CR3T\"}' INTO TABLE t\n" + h2 + "ok\n",
        h1 + "CREATE PIPELINE p AS LOAD DATA S3 'b' CREDENTIALS\n  '*****' INTO TABLE t\n" + h2 + "ok\n",
        h1 + "CREATE PIPELINE p AS LOAD DATA S3 'b' CREDENTIALS\n  '*****' INTO TABLE t\n" + h2 + "ok\n"}},
      {"customer key value on the next line",
       h1 + "BACKUP DATABASE db TO S3 \"b\" CONFIG '{\"region\":\"eu\",\n"
            "\"x-amz-server-side-encryption-customer-key\":\n\"K3Y==\"}'\n",
       {h1 + "BACKUP DATABASE db TO S3 \"b\" CONFIG '{\"region\":\"eu\",\n"
             "\"x-amz-server-side-encryption-customer-key\":\n\"*****\"}'\n",
        h1 + "BACKUP DATABASE db TO S3 \"b\" CONFIG '{\"region\":\"eu\",\n"
             "\"x-amz-server-side-encryption-customer-key\":\n\"K3Y==\"}'\n",
        h1 + "BACKUP DATABASE db TO S3 \"b\" CONFIG '{\"region\":\"eu\",\n"
             "\"x-amz-server-side-encryption-customer-key\":\n\"*****\"}'\n",
        h1 + "BACKUP DATABASE db TO S3 \"b\" CONFIG '{\"region\":\"eu\",\n"
             "\"x-amz-server-side-encryption-customer-key\":\n\"*****\"}'\n"}},
      {"a password literal over two lines of one entry", h1 + "CREATE USER u IDENTIFIED BY 'pa\nss' x\n" + h2 + "'q'\n",
       {h1 + "CREATE USER u IDENTIFIED BY '*****' x\n" + h2 + "'q'\n",
        h1 + "CREATE USER u IDENTIFIED BY '*****\nss' x\n" + h2 + "'q'\n",
        h1 + "CREATE USER u IDENTIFIED BY '*****' x\n" + h2 + "'q'\n",
        h1 + "CREATE USER u IDENTIFIED BY '*****' x\n" + h2 + "'q'\n"}},
      // A literal left open never reaches into the next entry of a log.
      {"an open literal stops at the next entry", h1 + "CREATE USER u IDENTIFIED BY 'pw (truncated)\n" + h2 + "user 'bob' in\n",
       {h1 + "CREATE USER u IDENTIFIED BY '*****'bob' in\n",
        h1 + "CREATE USER u IDENTIFIED BY '***** (truncated)\n" + h2 + "user 'bob' in\n",
        h1 + "CREATE USER u IDENTIFIED BY '***** (truncated)\n" + h2 + "user 'bob' in\n",
        h1 + "CREATE USER u IDENTIFIED BY '*****'bob' in\n"}},
      // Inside a literal a line that begins with a date but not with the
      // time the logs' writers put after it goes on the literal.
      {"a date at a line's start inside a password literal",
       h1 + "CREATE USER u IDENTIFIED BY 'a\n2026-12-17 S3CR3T'\n" + h2 + "ok\n",
       {h1 + "CREATE USER u IDENTIFIED BY '*****'\n" + h2 + "ok\n",
        h1 + "CREATE USER u IDENTIFIED BY '*****\n2026-12-17 S3CR3T'\n" + h2 + "ok\n",
        h1 + "CREATE USER u IDENTIFIED BY '*****'\n" + h2 + "ok\n",
        h1 + "CREATE USER u IDENTIFIED BY '*****'\n" + h2 + "ok\n"}},
      {"a numbered date at a line's start inside credentials",
       h1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\"k\":\"a\",\n7 2026-12-17 \"S3CR3T\"}'\n" + h2 + "ok\n",
       {h1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '*****'\n" + h2 + "ok\n",
        h1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\"k\":\"*****\",\n7 2026-12-17 \"S3CR3T\"}'\n" + h2 + "ok\n",
        h1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '*****'\n" + h2 + "ok\n",
        h1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '*****'\n" + h2 + "ok\n"}},
      {"the command log's entries begin with a date",
       "2026-12-17 10:00:00 Q1: CREATE USER u IDENTIFIED BY 'pw\n2026-12-17 10:00:01 Q2: SELECT 'a'\n",
       {"2026-12-17 10:00:00 Q1: CREATE USER u IDENTIFIED BY '*****'a'\n",
        "2026-12-17 10:00:00 Q1: CREATE USER u IDENTIFIED BY '*****\n2026-12-17 10:00:01 Q2: SELECT 'a'\n",
        "2026-12-17 10:00:00 Q1: CREATE USER u IDENTIFIED BY '*****\n2026-12-17 10:00:01 Q2: SELECT 'a'\n",
        "2026-12-17 10:00:00 Q1: CREATE USER u IDENTIFIED BY '*****'a'\n"}},
      // A password the log cut short ends where the log marks the cut, so
      // the failure it reports after the cut stays readable.
      {"a cut password keeps the failure after the cut",
       h1 + "ALTER USER u IDENTIFIED BY 'abc\xe2\x80\xa6 (truncated)) failed: Not enough memory available\n" + h2 +
           "ok\n",
       {h1 + "ALTER USER u IDENTIFIED BY '*****",
        h1 + "ALTER USER u IDENTIFIED BY '***** (truncated)) failed: Not enough memory available\n" + h2 + "ok\n",
        h1 + "ALTER USER u IDENTIFIED BY '***** (truncated)) failed: Not enough memory available\n" + h2 + "ok\n",
        h1 + "ALTER USER u IDENTIFIED BY '*****"}},
      // The password itself may hold the mark's words: the cut is at the
      // last mark of the line, the only one the log wrote for certain.
      {"a cut password that holds the log's mark is masked to the last mark",
       h1 + "ALTER USER u IDENTIFIED BY 'abc (truncated)S3CR3T\xe2\x80\xa6 (truncated)) failed: Not enough memory available\n" +
           h2 + "ok\n",
       {h1 + "ALTER USER u IDENTIFIED BY '*****",
        h1 + "ALTER USER u IDENTIFIED BY '***** (truncated)) failed: Not enough memory available\n" + h2 + "ok\n",
        h1 + "ALTER USER u IDENTIFIED BY '***** (truncated)) failed: Not enough memory available\n" + h2 + "ok\n",
        h1 + "ALTER USER u IDENTIFIED BY '*****"}},
      {"a cut password without the log's mark is masked to its line's end",
       h1 + "ALTER USER u IDENTIFIED BY 'abc def) failed\n" + h2 + "ok\n",
       {h1 + "ALTER USER u IDENTIFIED BY '*****",
        h1 + "ALTER USER u IDENTIFIED BY '*****\n" + h2 + "ok\n",
        h1 + "ALTER USER u IDENTIFIED BY '*****\n" + h2 + "ok\n",
        h1 + "ALTER USER u IDENTIFIED BY '*****"}},
      // A cut literal hides its values and keeps what the log says after it.
      {"cut credentials keep the failure after them",
       h1 + "Query (BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\"aws_access_key_id\":\"AKIA\xe2\x80\xa6 (truncated)" + oom + "\n" +
           h2 + "next\n",
       {h1 + "Query (BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '*****",
        h1 + "Query (BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\"aws_access_key_id\":\"***** (truncated)" + oom + "\n" +
            h2 + "next\n",
        h1 + "Query (BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\"aws_access_key_id\":\"***** (truncated)" + oom + "\n" +
            h2 + "next\n",
        h1 + "Query (BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '*****"}},
      {"cut credentials after a closed value and inside a key",
       "CREDENTIALS \"{\\\"aws_access_key_id\\\":\\\"AKIA\\\",\\\"aws_secret\xe2\x80\xa6 (truncated)" + oom,
       {"CREDENTIALS \"*****", "CREDENTIALS \"{\\\"aws_access_key_id\\\":\\\"*****\\\",\\\"***** (truncated)" + oom,
        "CREDENTIALS \"{\\\"aws_access_key_id\\\":\\\"*****\\\",\\\"***** (truncated)" + oom, "CREDENTIALS \"*****"}},
      {"a cut private key keeps none of its armoured body",
       "CREDENTIALS '{\"type\":\"service_account\",\"private_key\":\"-----BEGIN PRIVATE KEY-----\\nMIIEvQIB (truncated)" + oom,
       {"CREDENTIALS '*****",
        "CREDENTIALS '{\"type\":\"*****\",\"private_key\":\"***** (truncated)" + oom,
        "CREDENTIALS '{\"type\":\"*****\",\"private_key\":\"***** (truncated)" + oom, "CREDENTIALS '*****"}},
      // A quote in the log's own words after a cut closes no literal: the
      // failure the checkers count stays, on whichever line the quote is.
      {"cut credentials closed by a later quote of the entry",
       h1 + "Query (BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\"aws_access_key_id\":\"AKIA1 (truncated)" + oom +
           "\n  while running 'backup'\n" + h2 + "next\n",
       {h1 + "Query (BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '*****'backup'\n" + h2 + "next\n",
        h1 + "Query (BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\"aws_access_key_id\":\"***** (truncated)" + oom +
            "\n  while running 'backup'\n" + h2 + "next\n",
        h1 + "Query (BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\"aws_access_key_id\":\"***** (truncated)" + oom +
            "\n  while running 'backup'\n" + h2 + "next\n",
        h1 + "Query (BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '*****'backup'\n" + h2 + "next\n"}},
      {"cut credentials closed by a later quote of the line",
       "CREDENTIALS '{\"aws_access_key_id\":\"AKIA1\",\"aws_secret_access_key\":\"S3C (truncated)" + oom + " in 'backup'\n",
       {"CREDENTIALS '*****'backup'\n",
        "CREDENTIALS '{\"aws_access_key_id\":\"*****\",\"aws_secret_access_key\":\"***** (truncated)" + oom +
            " in 'backup'\n",
        "CREDENTIALS '{\"aws_access_key_id\":\"*****\",\"aws_secret_access_key\":\"***** (truncated)" + oom +
            " in 'backup'\n",
        "CREDENTIALS '*****'backup'\n"}},
      {"a cut customer key closed by a later quote of the entry",
       h1 + "CONFIG '{\"x-amz-server-side-encryption-customer-key\":\"K3Y (truncated)" + oom + "\n  in 'backup'\n" + h2 +
           "next\n",
       {h1 + "CONFIG '{\"x-amz-server-side-encryption-customer-key\":\"*****'backup'\n" + h2 + "next\n",
        h1 + "CONFIG '{\"x-amz-server-side-encryption-customer-key\":\"***** (truncated)" + oom + "\n  in 'backup'\n" +
            h2 + "next\n",
        h1 + "CONFIG '{\"x-amz-server-side-encryption-customer-key\":\"***** (truncated)" + oom + "\n  in 'backup'\n" +
            h2 + "next\n",
        h1 + "CONFIG '{\"x-amz-server-side-encryption-customer-key\":\"*****'backup'\n" + h2 + "next\n"}},
      // A JSON log line escapes the quotes of the object once more.
      {"credentials with escaped inner quotes", "{\"sql\":\"BACKUP TO 'x' CREDENTIALS '{\\\"a\\\":\\\"S3C\\\"}'\"}\n",
       all("{\"sql\":\"BACKUP TO 'x' CREDENTIALS '*****'\"}\n")},
      {"cut credentials with escaped inner quotes",
       "{\"sql\":\"BACKUP TO 'x' CREDENTIALS '{\\\"a\\\":\\\"S3C (truncated)" + oom + "\"}\n",
       {"{\"sql\":\"BACKUP TO 'x' CREDENTIALS '*****",
        "{\"sql\":\"BACKUP TO 'x' CREDENTIALS '{\\\"a\\\":\\\"***** (truncated)" + oom + "\"}\n",
        "{\"sql\":\"BACKUP TO 'x' CREDENTIALS '{\\\"a\\\":\\\"***** (truncated)" + oom + "\"}\n",
        "{\"sql\":\"BACKUP TO 'x' CREDENTIALS '*****"}},
      {"a cut customer key", "CONFIG '{\"x-amz-server-side-encryption-customer-key\":\"K3Y (truncated)" + oom,
       {"CONFIG '{\"x-amz-server-side-encryption-customer-key\":\"*****",
        "CONFIG '{\"x-amz-server-side-encryption-customer-key\":\"***** (truncated)" + oom,
        "CONFIG '{\"x-amz-server-side-encryption-customer-key\":\"***** (truncated)" + oom,
        "CONFIG '{\"x-amz-server-side-encryption-customer-key\":\"*****"}},
      // The password forms.
      {"identified with a plugin by", "CREATE USER 'u'@'%' IDENTIFIED WITH mysql_native_password BY 'pa''ss' REQUIRE NONE",
       all("CREATE USER 'u'@'%' IDENTIFIED WITH mysql_native_password BY '*****' REQUIRE NONE")},
      {"identified with a quoted plugin as", "ALTER USER u identified  with `ed25519` as \"h\\\"ash\"; SELECT 'k'",
       all("ALTER USER u identified  with `ed25519` as \"*****\"; SELECT 'k'")},
      {"identified with over lines", "CREATE USER u IDENTIFIED WITH\n  auth_plugin\n  BY 'pw';\n",
       {"CREATE USER u IDENTIFIED WITH\n  auth_plugin\n  BY '*****';\n", "CREATE USER u IDENTIFIED WITH\n  auth_plugin\n  BY 'pw';\n",
        "CREATE USER u IDENTIFIED WITH\n  auth_plugin\n  BY '*****';\n", "CREATE USER u IDENTIFIED WITH\n  auth_plugin\n  BY '*****';\n"}},
      {"identified by password", "GRANT ALL ON *.* TO u IDENTIFIED BY PASSWORD '*6C8989366EAF75BB670AD8EA7A7FC1176A95CEF4'",
       all("GRANT ALL ON *.* TO u IDENTIFIED BY PASSWORD '*****'")},
      {"set password to password()", "SET PASSWORD FOR 'a'@'%' = PASSWORD('x''y\\'z')",
       all("SET PASSWORD FOR 'a'@'%' = PASSWORD('*****')")},
      {"set password to a literal", "set Password for `a`@`%`='p=w'; SELECT 'k'",
       all("set Password for `a`@`%`='*****'; SELECT 'k'")},
      {"set password to old_password()", "SET PASSWORD = Old_Password ( \"x\" )",
       all("SET PASSWORD = Old_Password ( \"*****\" )")},
      {"password() anywhere", "SELECT password('s3'), PASSWORD ('s4')",
       all("SELECT password('*****'), PASSWORD ('*****')")},
      {"an escaped line break before a keyword", "error: \"near 'x'\\nIDENTIFIED BY 'pw'\"",
       all("error: \"near 'x'\\nIDENTIFIED BY '*****'\"")},
      {"an escaped code point before a keyword", "{\"q\":\"BACKUP DATABASE d TO S3 'b'\\u000aCREDENTIALS '{}'\\u0009IDENTIFIED BY 'pw'\"}",
       all("{\"q\":\"BACKUP DATABASE d TO S3 'b'\\u000aCREDENTIALS '*****'\\u0009IDENTIFIED BY '*****'\"}")},
      // The current password that a change of password names after REPLACE.
      {"identified by with replace", "ALTER USER 'u'@'%' IDENTIFIED BY 'n''ew' Replace 'cur\\'r''ent' RETAIN CURRENT PASSWORD",
       all("ALTER USER 'u'@'%' IDENTIFIED BY '*****' Replace '*****' RETAIN CURRENT PASSWORD")},
      {"identified with a plugin by with replace",
       "alter user u identified with caching_sha2_password by \"n\" replace \"c\"\"ur\"; SELECT 'k'",
       all("alter user u identified with caching_sha2_password by \"*****\" replace \"*****\"; SELECT 'k'")},
      {"set password with replace", "SET PASSWORD FOR `a`@`%` = 'n' REPLACE  'c\\'u'; SELECT 'k'",
       all("SET PASSWORD FOR `a`@`%` = '*****' REPLACE  '*****'; SELECT 'k'")},
      {"a random password with replace",
       "ALTER USER u IDENTIFIED BY RANDOM PASSWORD REPLACE 'c1'; set password for u to random replace \"c2\"",
       all("ALTER USER u IDENTIFIED BY RANDOM PASSWORD REPLACE '*****'; set password for u to random replace \"*****\"")},
      {"replace over lines", "ALTER USER u IDENTIFIED BY 'n'\n  REPLACE 'c';\n",
       {"ALTER USER u IDENTIFIED BY '*****'\n  REPLACE '*****';\n", "ALTER USER u IDENTIFIED BY '*****'\n  REPLACE 'c';\n",
        "ALTER USER u IDENTIFIED BY '*****'\n  REPLACE '*****';\n", "ALTER USER u IDENTIFIED BY '*****'\n  REPLACE '*****';\n"}},
      // Comments stand between the words as blanks do.
      {"comments between the words of a change of password",
       "ALTER USER u IDENTIFIED /*a*/ BY /* b */ 'n' /*c*/ REPLACE/*d*/'c'; SET PASSWORD /*e*/ = /*!80000 'p' */; "
       "SET PASSWORD FOR u /*f*/ = 'q' # g\n REPLACE 'r'",
       {"ALTER USER u IDENTIFIED /*a*/ BY /* b */ '*****' /*c*/ REPLACE/*d*/'*****'; SET PASSWORD /*e*/ = /*!80000 '*****' */; "
        "SET PASSWORD FOR u /*f*/ = '*****' # g\n REPLACE '*****'",
        "ALTER USER u IDENTIFIED /*a*/ BY /* b */ '*****' /*c*/ REPLACE/*d*/'*****'; SET PASSWORD /*e*/ = /*!80000 '*****' */; "
        "SET PASSWORD FOR u /*f*/ = '*****' # g\n REPLACE 'r'",
        "ALTER USER u IDENTIFIED /*a*/ BY /* b */ '*****' /*c*/ REPLACE/*d*/'*****'; SET PASSWORD /*e*/ = /*!80000 '*****' */; "
        "SET PASSWORD FOR u /*f*/ = '*****' # g\n REPLACE '*****'",
        "ALTER USER u IDENTIFIED /*a*/ BY /* b */ '*****' /*c*/ REPLACE/*d*/'*****'; SET PASSWORD /*e*/ = /*!80000 '*****' */; "
        "SET PASSWORD FOR u /*f*/ = '*****' # g\n REPLACE '*****'"}},
      {"comments before the other keywords' values",
       "CREATE USER v IDENTIFIED WITH p /**/ AS -- h\n '*h'; SELECT PASSWORD(/*i*/'j'); BACKUP DATABASE d TO S3 'b' "
       "CREDENTIALS /*k*/ '{\"x\":\"y\"}' CONFIG/*l*/'{\"x-amz-server-side-encryption-customer-key\":\"K\"}'",
       {"CREATE USER v IDENTIFIED WITH p /**/ AS -- h\n '*****'; SELECT PASSWORD(/*i*/'*****'); BACKUP DATABASE d TO S3 'b' "
        "CREDENTIALS /*k*/ '*****' CONFIG/*l*/'{\"x-amz-server-side-encryption-customer-key\":\"*****\"}'",
        "CREATE USER v IDENTIFIED WITH p /**/ AS -- h\n '*h'; SELECT PASSWORD(/*i*/'*****'); BACKUP DATABASE d TO S3 'b' "
        "CREDENTIALS /*k*/ '*****' CONFIG/*l*/'{\"x-amz-server-side-encryption-customer-key\":\"*****\"}'",
        "CREATE USER v IDENTIFIED WITH p /**/ AS -- h\n '*****'; SELECT PASSWORD(/*i*/'*****'); BACKUP DATABASE d TO S3 'b' "
        "CREDENTIALS /*k*/ '*****' CONFIG/*l*/'{\"x-amz-server-side-encryption-customer-key\":\"*****\"}'",
        "CREATE USER v IDENTIFIED WITH p /**/ AS -- h\n '*****'; SELECT PASSWORD(/*i*/'*****'); BACKUP DATABASE d TO S3 'b' "
        "CREDENTIALS /*k*/ '*****' CONFIG/*l*/'{\"x-amz-server-side-encryption-customer-key\":\"*****\"}'"}},
      // What only looks like a comment is the value itself.
      {"an option's value that begins like a comment", "dravinctl --password #pw-5 --password /*pw-6 x",
       all("dravinctl --password ***** --password ***** x")},
      {"a comment that never closes hides no value", "IDENTIFIED BY /* 'n'",
       all("IDENTIFIED BY /* 'n'")},
      // A MySQL-protocol client's attached password.
      {"client with an attached password", "root 12 0.0 /usr/bin/mysql -uroot -pS3cr3t -h db1 app\n",
       all("root 12 0.0 /usr/bin/mysql -uroot -p***** -h db1 app\n")},
      {"client after ssh's own -p", "ssh -p2201 h1 'mysqldump' '-pS3cr3t' db | gzip -p2\n",
       all("ssh -p2201 h1 'mysqldump' '-p*****' db | gzip -p2\n")},
      {"a quoted or escaped blank in the attached password",
       "sh -c 'mysql --host h -p\"S3c r3t\" db' && mysqldump '-pA b' db; mysql -pC\\ d -e 'select 1'\n",
       all("sh -c 'mysql --host h -p***** db' && mysqldump '-p*****' db; mysql -p***** -e 'select 1'\n")},
      {"each line is a command", "mariadb-admin -uroot\n-pS3c status\nmysqladmin -pA; mkdir -p /x\n",
       all("mariadb-admin -uroot\n-pS3c status\nmysqladmin -p*****; mkdir -p /x\n")},
      // What is no secret stays.
      {"-p of other programs and a prompting -p",
       "ssh -p2201 h mkdir -p /x && tar -pxf a.tar && mysql -p -uroot db && mysql -P3306 db",
       all("ssh -p2201 h mkdir -p /x && tar -pxf a.tar && mysql -p -uroot db && mysql -P3306 db")},
      {"a program that only ends in a client's name", "/opt/notmysql -pX; mysql_config -pY",
       all("/opt/notmysql -pX; mysql_config -pY")},
      {"keywords inside other words",
       "SELECT unidentified BY 'a', mypassword('b'), reset password = 'c', no_credentials 'd', configs 'e', setpassword = 'f'",
       all("SELECT unidentified BY 'a', mypassword('b'), reset password = 'c', no_credentials 'd', configs 'e', setpassword = 'f'")},
      {"keywords in comments without a literal", "-- CREDENTIALS come from the environment\n/* IDENTIFIED BY */ 'kept';\n",
       all("-- CREDENTIALS come from the environment\n/* IDENTIFIED BY */ 'kept';\n")},
      {"replace that names no password",
       "REPLACE INTO t VALUES ('x'); SELECT REPLACE(a, 'b', 'c') FROM t; LOAD DATA INFILE 'f' REPLACE INTO TABLE t; "
       "CREATE USER u IDENTIFIED BY 'p' REPLACE INTO t; CREATE TABLE t2 REPLACE SELECT 'y'",
       all("REPLACE INTO t VALUES ('x'); SELECT REPLACE(a, 'b', 'c') FROM t; LOAD DATA INFILE 'f' REPLACE INTO TABLE t; "
           "CREATE USER u IDENTIFIED BY '*****' REPLACE INTO t; CREATE TABLE t2 REPLACE SELECT 'y'")},
      {"password words that take no literal", "SET PASSWORD FOR u = PASSWORD(@v); IDENTIFIED WITH p; password is 'n'",
       all("SET PASSWORD FOR u = PASSWORD(@v); IDENTIFIED WITH p; password is 'n'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskSecrets(c.in, MaskMode::Statement), c.want.statement) << "Statement";
    EXPECT_EQ(MaskSecrets(c.in, MaskMode::Lines), c.want.lines) << "Lines";
    EXPECT_EQ(MaskSecrets(c.in, MaskMode::Log), c.want.log) << "Log";
    EXPECT_EQ(MaskSecrets(c.in, MaskMode::Dump), c.want.dump) << "Dump";
  }
}

// The values masked, as they stand in the text, for a filter that hides
// them where a server's error quotes them without their keywords.
TEST(MaskSecretsTest, FindSecretsGivesWhatIsMasked) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"SET PASSWORD FOR `a`@`%` = 'pw-1'", {"pw-1"}},
      {"CREATE USER u IDENTIFIED WITH p BY 'it''s' , v IDENTIFIED BY PASSWORD '*h'", {"it''s", "*h"}},
      {"BACKUP DATABASE d TO S3 'b' CREDENTIALS '{\"k\":\"v\"}'", {"{\"k\":\"v\"}"}},
      {"mysql://root:pw-2@h/x mysqldump '-ppw-3' --password pw-4", {"pw-4", "pw-2", "pw-3"}},
      {"ALTER USER u IDENTIFIED BY 'n' REPLACE 'c'", {"n", "c"}},
      {"SELECT 'no secret' -- ssh -p2201", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FindSecrets(c.in), c.want);
  }
}

// A literal that does not close within the bound of a log entry counts as
// cut, however long the entry.
TEST(MaskSecretsTest, LogLiteralsEndAtTheirBound) {
  std::string filler;
  while (filler.size() <= kLogEntryReach) filler += "continued text without a header\n";
  const std::string in = "0000000001 2026-12-17 10:00:00.000001 INFO: IDENTIFIED BY 'pw\n" + filler + "'tail\n";
  EXPECT_EQ(MaskSecrets(in, MaskMode::Log),
            "0000000001 2026-12-17 10:00:00.000001 INFO: IDENTIFIED BY '*****\n" + filler + "'tail\n");
  EXPECT_EQ(MaskSecrets(in, MaskMode::Statement), "0000000001 2026-12-17 10:00:00.000001 INFO: IDENTIFIED BY '*****'tail\n");
}

}  // namespace
}  // namespace rigkit::io
