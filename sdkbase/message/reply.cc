/*
 * Builds the JSON replies and picks the user-facing text for an error. RespError walks the error's
 * chain for a scope and code, asks ScopeMessage for a text and hands the filled envelope to
 * WriteEnvelope, which also serves plain texts and success; RespJson writes its own body. The
 * fallback language is one process-wide string behind a mutex, while the tables are constant and
 * are read without it.
 */
#include "sdkbase/message/reply.h"

#include <map>
#include <mutex>

#include "sdkbase/errscope/errscope.h"
#include "sdkbase/models/response.h"

namespace quillora::sdkbase::message {
namespace {

using Table = std::map<int64_t, std::string_view>;

const Table kFileBasic = {
    {-1000, "主目录不存在"},           {-1001, "子目录不存在"},
    {-1002, "参数错误，输入的空路径"}, {-1003, "参数错误，访问不匹配的设备"},
    {-1004, "没有访问的权限"},         {-1005, "目标已存在，是文件夹"},
    {-1006, "目标已存在"},             {-1007, "请跳转到新的软链接"},
};

// Lookups match the signed code exactly: 1013 has a text here, -1013 has none.
const Table kDevice = {
    {403, "用户没有此设备的权限"},
    {1000, "网络错误，请检查你的网络"},
    {1001, "网络连接未准备好，请稍后重试"},
    {1002, "设备已经被删除，请重新绑定设备"},
    {1003, "无法跟目标设备完成通信，握手未完成，请稍后再试"},
    {1004, "设备处于离线模式"},
    {1005, "设备不支持此功能"},
    {1006, "设备不存在"},
    {1007, "文件索引建立中"},
    {1008, "监控文件系统失败"},
    {1009, "同步圈的目录不存在，或者配置未同步"},
    {1010, "证书错误，可能是您系统时间不对"},
    {1011, "选择的文件夹不能是其它同同步文件夹的父级文件夹"},
    {1012, "选择的文件夹不能是其它同同步文件夹的子级文件夹"},
    {1013, "设备已经被绑定"},
    {1014, "当前设备已开启网盘，无法再添加本地的同步圈"},
};

const Table kUser = {
    {-1, "用户找不到或者会话过期"},
    {-1000, "客户端已登录了另外一个账号，请退出该账号再重新登录"},
};

const Table kServer = {
    {1000, "设备离线，请确认设备是否开机且连接上网络"},
    {1001, "设备不存在"},
    {1002, "设备当前不在线，确认设备是否连接上网络"},
    {1003, "请求的参数错误"},
    {1004, "不能有多个人同时进行本操作，请稍后重试"},
    {1005, "同步的目录在本设备的其它同步圈里面已经出现"},
    {1006, "备份的目录在本设备的其它同步圈里面已经出现"},
    {1007, "同步圈里不能重复添加两个相同的设备，换个设备或者通过本地备份来代替"},
    {1008, "设备不存在"},
    {1009, "请求的资源错误或不存在"},
    {1010, "请求的资源没有权限"},
    {1011, "超出资源限制"},
    {1012, "备份的目录无效，不能跟主备份目录相同"},
    {1013, "输入的验证码无效"},
    {1014, "不能邀请自己"},
    {1015, "无法删除，还有更多的邀请用户，请先删除邀请的用户"},
};

std::mutex lang_mu;
std::string display_language;  // guarded by lang_mu

// The HTTP status is 200 for errors too, so a client has to read the outcome from the envelope.
void WriteEnvelope(const models::SDKNormalResponse& r, base::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(r.ToJson() + "\n");
}

}  // namespace

base::Error NewSDKError(std::string err, std::string detail) {
  // Copied before the next line moves both strings away.
  std::string text = detail.empty() ? err : detail;
  return base::Error::WithDetail(std::move(text), SDKError{std::move(detail), std::move(err)});
}

void SetDefaultLangIfEmpty(std::string_view lang) {
  std::lock_guard lk(lang_mu);
  if (display_language.empty()) display_language = lang;
}

std::string DisplayLanguage() {
  std::lock_guard lk(lang_mu);
  return display_language;
}

std::optional<std::string> ScopeMessage(std::string_view scope, std::string_view lang, int64_t code) {
  // DisplayLanguage returns a copy made under the lock, so the lookup below runs without holding
  // it.
  std::string l = lang.empty() ? DisplayLanguage() : std::string(lang);
  if (l != "zh_CN") return std::nullopt;
  // The scope must be chosen first because codes overlap: 1000 is a network error for "device" and
  // an offline device for "server".
  const Table* t = scope == "filebasic" ? &kFileBasic
                   : scope == "device"  ? &kDevice
                   : scope == "user"    ? &kUser
                   : scope == "server"  ? &kServer
                                        : nullptr;
  if (t == nullptr) return std::nullopt;
  auto it = t->find(code);
  if (it == t->end()) return std::nullopt;
  return std::string(it->second);
}

void RespError(int64_t code, std::string_view scope, std::string_view lang, const base::Error& value,
               base::ResponseWriter& w) {
  models::SDKNormalResponse r;
  std::string sc(scope);
  // The outermost error that carries a scope.
  for (const base::Error* e = &value; e != nullptr; e = e->Unwrap()) {
    const errscope::ScopeErr* s = e->Detail<errscope::ScopeErr>();
    if (s == nullptr) continue;
    const base::Error* inner = e->Unwrap();
    // Looks just one level below the scope. An SDKError found there already has its own texts, so
    // the tables and lang are not consulted.
    if (const SDKError* sdk = inner ? inner->Detail<SDKError>() : nullptr) {
      // The scope is taken as it is, even when empty; the caller's default is not filled in on
      // this path.
      r.Envelope = {sdk->Err, s->scope, s->code};
      r.Detail = sdk->Detail;
      WriteEnvelope(r, w);
      return;
    }
    code = s->code;
    // An empty scope replaces the code but keeps the caller's scope: -1006 with no scope, called
    // with "filebasic", finds that table's text for -1006.
    if (!s->scope.empty()) sc = s->scope;
    break;
  }
  r.Envelope.Scope = sc;
  r.Envelope.Success = code;
  // With a table text, the error's own text moves to Detail; without one it becomes the Error and
  // Detail stays empty.
  if (auto text = ScopeMessage(sc, lang, code)) {
    r.Envelope.Error = *text;
    r.Detail = value.Text();
  } else {
    r.Envelope.Error = value.Text();
  }
  WriteEnvelope(r, w);
}

void RespError(int64_t code, std::string_view scope, std::string_view lang, std::string_view value,
               base::ResponseWriter& w) {
  (void)lang;
  // The given text is final: no table lookup happens here, whatever the scope and code.
  models::SDKNormalResponse r;
  r.Envelope = {std::string(value), std::string(scope), code};
  WriteEnvelope(r, w);
}

void RespSuccess(base::ResponseWriter& w) { WriteEnvelope(models::SDKNormalResponse{}, w); }

void RespJson(int status, std::string_view json, base::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status == 0 ? 200 : status);
  std::string body(json);
  body += '\n';
  (void)w.Write(body);
}

}  // namespace quillora::sdkbase::message
