#include "core/redact.h"

#include <gtest/gtest.h>

namespace {

TEST(Redact, TakesOutCredentialsAndLeavesTheRest)
{
    struct Case {
        char const* label;
        char const* in;
        char const* out;
    };
    Case const cases[] = {
        { "plain text", "servidor respondeu 404 para manifest.json", "servidor respondeu 404 para manifest.json" },
        { "URL without user", "GET https://play.cindermark.net:8443/client/x?y=1", "GET https://play.cindermark.net:8443/client/x?y=1" },
        { "proxy with user and password", "proxy http://ana:s3gr3do@proxy:3128 falhou", "proxy http://***@proxy:3128 falhou" },
        { "user only", "https://token123@host/a", "https://***@host/a" },
        { "@ in the path is no user", "https://host/a@b", "https://host/a@b" },
        { "two URLs", "a http://u:p@x b https://v:q@y/z", "a http://***@x b https://***@y/z" },
        { "token parameter", "https://h/p?access_token=abc.def&v=2", "https://h/p?access_token=***&v=2" },
        { "signature parameter", "https://cdn/f?X-Amz-Signature=00ff#frag", "https://cdn/f?X-Amz-Signature=***#frag" },
        { "harmless parameter", "https://h/p?versao=1.2", "https://h/p?versao=1.2" },
        { "authorization header", "Proxy-Authorization: Basic YW5hOnNlZ3JlZG8=", "Proxy-Authorization: ***" },
        { "bearer", "enviado com Bearer eyJhbGciOi", "enviado com Bearer ***" },
        { "userinfo at the end", "http://ana:x@", "http://***@" },

        // Query and fragment parameters, by name in any letter case.
        { "edge token with its hmac", "https://cdn/f.pak?hdnts=exp=1700000000~acl=/*~hmac=9f8e7d", "https://cdn/f.pak?hdnts=***" },
        { "hmac inside another token", "https://cdn/f?t=exp=1~hmac=9f8e7d&v=2", "https://cdn/f?t=exp=1~hmac=***&v=2" },
        { "pwd", "https://h/login?user=ana&pwd=s3gr3do", "https://h/login?user=ana&pwd=***" },
        { "pass", "https://h/x?pass=s3gr3do&lang=pt", "https://h/x?pass=***&lang=pt" },
        { "password, upper case", "https://h/x?PASSWORD=s3gr3do", "https://h/x?PASSWORD=***" },
        { "jwt", "https://h/x?jwt=eyJhbGciOi.eyJzdWIi.sig", "https://h/x?jwt=***" },
        { "auth", "https://h/x?auth=abc123", "https://h/x?auth=***" },
        { "key", "https://h/x?key=abc123", "https://h/x?key=***" },
        { "sig", "https://h/x?sig=00ff&se=2026", "https://h/x?sig=***&se=2026" },
        { "secret", "https://h/x?client_secret=abc", "https://h/x?client_secret=***" },
        { "names ending in a word", "https://h/x?apiKey=abc&db_pass=def&userPwd=ghi", "https://h/x?apiKey=***&db_pass=***&userPwd=***" },
        { "fragment token", "https://h/cb#access_token=abc.def&token_type=bearer&expires_in=3600",
            "https://h/cb#access_token=***&token_type=***&expires_in=3600" },
        { "fragment jwt", "https://h/#jwt=abc", "https://h/#jwt=***" },
        { "a name=value word", "conexao host=db pwd=s3gr3do porta=5432", "conexao host=db pwd=*** porta=5432" },
        { "quoted URL", "Get \"https://h/m.json?token=abc\": 404", "Get \"https://h/m.json?token=***\": 404" },
        { "harmless names", "https://h/x?versao=1.2&key_id=3&passo=2&design=a&keyboard=pt#secao",
            "https://h/x?versao=1.2&key_id=3&passo=2&design=a&keyboard=pt#secao" },
        { "a word that only holds a name", "token expirado; senha errada", "token expirado; senha errada" },

        // A user part without a scheme.
        { "user and password before a host", "proxy ana:s3gr3do@proxy.local:3128 recusou", "proxy ***@proxy.local:3128 recusou" },
        { "after an equals sign", "proxy=ana:s3gr3do@10.0.0.1", "proxy=***@10.0.0.1" },
        { "an e-mail address", "escreva para suporte@cindermark.net", "escreva para suporte@cindermark.net" },
        { "a version after an @", "pacote@1.2.3 e versão 7.0.1", "pacote@1.2.3 e versão 7.0.1" },
        { "a path with an @", "/home/ana/jogos@2/x:y@z/a.pak", "/home/ana/jogos@2/x:y@z/a.pak" },
        { "a Windows path with an @", "C:\\Jogos\\a:b@c\\d", "C:\\Jogos\\a:b@c\\d" },
        { "an @ before no host", "a:b@ fim", "a:b@ fim" },

        // Headers, to the end of the line.
        { "cookie", "Cookie: sessao=abc; outra=def", "Cookie: ***" },
        { "set-cookie", "resposta: Set-Cookie: id=abc; Path=/; HttpOnly\nlinha 2", "resposta: Set-Cookie: ***\nlinha 2" },
        { "api key header", "X-Api-Key: 0123456789abcdef", "X-Api-Key: ***" },
        { "header in lower case", "x-api-key:abc", "x-api-key:***" },
        { "a line end of CR LF", "Authorization: Basic YW5h\r\nHost: h", "Authorization: ***\r\nHost: h" },
        { "the word cookie alone", "cookies do navegador", "cookies do navegador" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::without_secrets(c.in), c.out);
        // A masked text stays as it is when it passes again (a line logged from an already masked text).
        EXPECT_EQ(cm::without_secrets(c.out), c.out);
    }
}

}
