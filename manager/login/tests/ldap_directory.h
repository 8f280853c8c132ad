#pragma once
// Test support: a private subtree of the test directory (scripts/services.sh
// start slapd), filled through the directory's administrator and removed
// when the object goes, so tests can run in parallel.
#include <ldap.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "utils/testing/test_env.h"

namespace tarni::manager::login::testing {

using Attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;

class TestDirectory {
 public:
  TestDirectory() {
    url_ = tarni::testing::RequireEnv("TARNI_TEST_LDAP_URL");
    suffix_ = tarni::testing::RequireEnv("TARNI_TEST_LDAP_BASE_DN");
    const std::string admin = tarni::testing::RequireEnv("TARNI_TEST_LDAP_ADMIN_DN");
    std::string pw = tarni::testing::RequireEnv("TARNI_TEST_LDAP_ADMIN_PASSWORD");
    EXPECT_EQ(ldap_initialize(&ld_, url_.c_str()), LDAP_SUCCESS);
    int v3 = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &v3);
    berval cred{static_cast<ber_len_t>(pw.size()), pw.data()};
    int rc = ldap_sasl_bind_s(ld_, admin.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, LDAP_SUCCESS) << "administrator bind to the test directory: " << ldap_err2string(rc);
    ou_ = tarni::testing::UniqueName("ldap");
    base_ = "ou=" + ou_ + "," + suffix_;
    Add(base_, {{"objectClass", {"organizationalUnit"}}, {"ou", {ou_}}});
  }
  ~TestDirectory() {
    // Children first (the administrator has no size limit), then the subtree's root.
    LDAPMessage* res = nullptr;
    char no_attrs[] = "1.1";
    char* attrs[] = {no_attrs, nullptr};
    if (ldap_search_ext_s(ld_, base_.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", attrs, 1, nullptr, nullptr,
                          nullptr, 0, &res) == LDAP_SUCCESS) {
      for (LDAPMessage* e = ldap_first_entry(ld_, res); e; e = ldap_next_entry(ld_, e)) {
        char* dn = ldap_get_dn(ld_, e);
        ldap_delete_ext_s(ld_, dn, nullptr, nullptr);
        ldap_memfree(dn);
      }
    }
    ldap_msgfree(res);
    ldap_delete_ext_s(ld_, base_.c_str(), nullptr, nullptr);
    ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;

  const std::string& url() const { return url_; }
  // The subtree the test owns (the base DN its profile uses).
  const std::string& base() const { return base_; }

  void Add(const std::string& dn, const Attrs& attrs) {
    std::vector<LDAPMod> mods(attrs.size());
    std::vector<std::vector<char*>> values(attrs.size());
    std::vector<LDAPMod*> list;
    for (size_t i = 0; i < attrs.size(); ++i) {
      for (const auto& v : attrs[i].second) values[i].push_back(const_cast<char*>(v.c_str()));
      values[i].push_back(nullptr);
      mods[i].mod_op = LDAP_MOD_ADD;
      mods[i].mod_type = const_cast<char*>(attrs[i].first.c_str());
      mods[i].mod_values = values[i].data();
      list.push_back(&mods[i]);
    }
    list.push_back(nullptr);
    int rc = ldap_add_ext_s(ld_, dn.c_str(), list.data(), nullptr, nullptr);
    ASSERT_EQ(rc, LDAP_SUCCESS) << "adding " << dn << ": " << ldap_err2string(rc);
  }

  // A directory user "cn=<cn>,<base>"; an empty principal name or mail is left out.
  std::string AddUser(const std::string& cn, const std::string& upn, const std::string& password,
                      const std::string& mail = "", const std::string& display = "") {
    std::string dn = "cn=" + cn + "," + base_;
    Attrs a = {{"objectClass", {"user"}}, {"cn", {cn}}, {"sn", {cn}}, {"userPassword", {password}}};
    if (!upn.empty()) a.push_back({"userPrincipalName", {upn}});
    if (!mail.empty()) a.push_back({"mail", {mail}});
    if (!display.empty()) a.push_back({"displayName", {display}});
    Add(dn, a);
    return dn;
  }

  // The result code of an anonymous search of every user under the base
  // without paging (the test directory caps such searches at 5 entries).
  int UnpagedSearch() {
    LDAP* anon = nullptr;
    ldap_initialize(&anon, url_.c_str());
    int v3 = LDAP_VERSION3;
    ldap_set_option(anon, LDAP_OPT_PROTOCOL_VERSION, &v3);
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(anon, base_.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=user)", nullptr, 0, nullptr,
                               nullptr, nullptr, 0, &res);
    ldap_msgfree(res);
    ldap_unbind_ext_s(anon, nullptr, nullptr);
    return rc;
  }

 private:
  LDAP* ld_ = nullptr;
  std::string url_, suffix_, ou_, base_;
};

}  // namespace tarni::manager::login::testing
