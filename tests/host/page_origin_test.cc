#include "page_origin.h"

#include <gtest/gtest.h>

namespace brightloom {
namespace {

TEST(PageOrigin, OnlyTheAppSchemeAtLocalhost) {
  for (const char* uri : {"brightloom://localhost", "brightloom://localhost/", "brightloom://localhost/#dashboard",
                          "brightloom://localhost/index.html?x=1", "brightloom://localhost?x"}) {
    EXPECT_TRUE(is_page_origin(uri)) << uri;
  }
  for (const char* uri : {
           "",
           "about:blank",
           "http://127.0.0.1:8000/",
           "http://localhost/",
           "https://cloud.fernhold.ph/",
           "file:///brightloom://localhost/",
           "brightloom://localhost:1420/",  // a port makes another origin
           "brightloom://localhost:/",
           "brightloom://localhost.evil.example/",  // a longer host
           "brightloom://localhostx/",
           "brightloom://localhost@evil.example/",  // user information, then another host
           "brightloom://user@localhost/",
           "brightloom://LOCALHOST/",  // the host of a custom scheme is not case-folded
           "brightloom://otherhost/",
           "brightloom:/localhost/",
           "brightloom:localhost",
           "brightloomx://localhost/",
           "data:text/html,brightloom://localhost/",
       }) {
    EXPECT_FALSE(is_page_origin(uri)) << uri;
  }
}

}  // namespace
}  // namespace brightloom
