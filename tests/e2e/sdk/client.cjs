// Drives a running server with the official MCP client over streamable HTTP.
// Usage: node client.cjs <url> <token> [<url of a server without write tools>]
// Prints one JSON object with what each step saw; exits non-zero on a
// failure the test did not expect.
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

async function connect(url, token) {
  const client = new Client({ name: "morvane-e2e", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return client;
}

function parsed(result) {
  return JSON.parse(result.content[0].text);
}

async function main() {
  const [url, token, gatedUrl] = process.argv.slice(2);
  const out = {};
  const client = await connect(url, token);
  out.server = client.getServerVersion();
  out.tools = (await client.listTools()).tools.map((t) => t.name);

  out.add = parsed(await client.callTool({
    name: "morvane_brain_memory_add",
    arguments: { scope: "project", kind: "command", text: "Run make test before pushing to main." },
  }));
  out.record = parsed(await client.callTool({
    name: "morvane_brain_record",
    arguments: { lesson: "Regenerate the lockfile after bumping the SDK.", tags: ["npm", "lockfile"], confidence: 0.4 },
  }));
  out.proposals = parsed(await client.callTool({ name: "morvane_brain_memory_proposals", arguments: {} }));
  out.accept = parsed(await client.callTool({
    name: "morvane_brain_memory_accept",
    arguments: { proposal_id: out.record.proposal_id },
  }));
  out.list = parsed(await client.callTool({ name: "morvane_brain_memory_list", arguments: { limit: 10 } }));
  out.search = parsed(await client.callTool({ name: "morvane_brain_memory_search", arguments: { query: "make test" } }));
  out.context = parsed(await client.callTool({
    name: "morvane_brain_context",
    arguments: { query: "how do I run the tests before pushing", min_score: 0 },
  }));
  await client.close();

  if (gatedUrl) {
    const gated = await connect(gatedUrl, token);
    try {
      await gated.callTool({ name: "morvane_brain_memory_add", arguments: { scope: "project", text: "x" } });
      out.gated = { code: null };
    } catch (e) {
      out.gated = { code: e.code, message: e.message };
    }
    await gated.close();
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
