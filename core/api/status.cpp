#include "core/api/status.h"

#include <string>

#include <kainjow/mustache.hpp>

#include "base/text.h"
#include "platform/build_info.h"

namespace korvex::api {

namespace mustache = kainjow::mustache;

const std::string_view kStatusTemplate = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Korvex Health System - Status</title>
<style>
body { font-family: sans-serif; margin: 20px; background: #f9f9f9; color: #222; }
.card { background: #fff; border: 1px solid #ccc; padding: 16px; border-radius: 4px; max-width: 600px; margin-bottom: 20px; }
h1 { font-size: 20px; margin-top: 0; }
table { width: 100%; border-collapse: collapse; margin-top: 10px; }
th, td { text-align: left; padding: 8px; border-bottom: 1px solid #eee; }
.badge { display: inline-block; padding: 2px 6px; border-radius: 3px; font-size: 12px; }
.badge-ok { background: #e6f4ea; color: #137333; }
.badge-attention { background: #fce8e6; color: #a50e0e; font-weight: bold; }
</style>
</head>
<body>
<div class="card">
<h1>Korvex Health System Service</h1>
<p><strong>Version:</strong> {{Version}} ({{Edition}} edition)</p>
<p><strong>Platform:</strong> {{OS}} / {{Arch}}</p>
<p><strong>Uptime:</strong> {{UptimeSec}}s</p>
</div>
<div class="card">
<h2>Connected Devices</h2>
<table>
<thead>
<tr><th>Device</th><th>Type</th><th>Status</th></tr>
</thead>
<tbody>
{{#Devices}}
<tr><td>{{Name}}</td><td>{{Type}}</td><td><span class="badge {{Badge}}">{{State}}</span></td></tr>
{{/Devices}}
{{^Devices}}
<tr><td colspan="3">No hardware devices configured</td></tr>
{{/Devices}}
</tbody>
</table>
</div>
</body>
</html>
)";

namespace {

constexpr std::string_view kTemplateName = "status";

// The states of a printer that wait for a person (paper, a cover, a cable, a
// switch, the spooler), as the printers' devices report them; every other
// state, the simulated devices' "ready" among them, keeps the usual badge.
bool needsAPerson(std::string_view state)
{
    for (const std::string_view s : {"unreachable", "unreadable", "cover-open", "paper-out", "ribbon-out", "error",
                                     "paused", "offline", "paper-near-end"})
        if (state == s)
            return true;
    return false;
}

mustache::data toView(const StatusPageData& page)
{
    mustache::list devices;
    for (const auto& d : page.Devices) {
        mustache::object row;
        row["Name"] = std::string(d.Name);
        row["Type"] = std::string(d.Type);
        row["State"] = d.State;
        row["Badge"] = needsAPerson(d.State) ? "badge-attention" : "badge-ok";
        devices.emplace_back(std::move(row));
    }
    mustache::object view;
    view["Version"] = page.Version;
    view["Edition"] = page.Edition;
    view["OS"] = page.OS;
    view["Arch"] = page.Arch;
    view["UptimeSec"] = std::to_string(page.UptimeSec);
    view["Devices"] = mustache::data(std::move(devices));
    return mustache::data(std::move(view));
}

} // namespace

void RenderStatusPage(std::string_view templateText, const StatusPageData& data, Reply& reply)
{
    mustache::mustache page{std::string(templateText)};
    if (!page.is_valid()) {
        WritePlainError(reply, "template error: " + std::string(kTemplateName) + ": " + page.error_message(),
                        http::status::internal_server_error);
        return;
    }
    // The engine's own escaper writes &quot; and &apos; and lets NUL and "+"
    // through; the page uses the replacements above instead.
    page.set_custom_escape([](const std::string& s) { return base::EscapeHTMLText(s); });

    reply.set(http::field::content_type, "text/html; charset=utf-8");
    std::string& body = reply.body();
    body.clear();
    page.render(toView(data), [&body](const std::string& chunk) { body += chunk; });
}

void HandleStatus(const Endpoints& endpoints, Reply& reply, const Request& request)
{
    StatusPageData data;
    DeviceSummary(*endpoints.Registry, request.Context, data.Devices);
    data.UptimeSec = UptimeSeconds(endpoints.StartTime, endpoints.Now());
    data.Version = endpoints.Version;
    data.Edition = endpoints.Edition;
    data.OS = platform::TargetOS();
    data.Arch = platform::TargetArch();
    // Parsed on every request: nothing of a page outlives it.
    RenderStatusPage(kStatusTemplate, data, reply);
}

} // namespace korvex::api
