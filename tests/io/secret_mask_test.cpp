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

}  // namespace
}  // namespace rigkit::io
