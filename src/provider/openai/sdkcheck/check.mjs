// Streams turns from the scripted provider server through the official SDK
// and prints, per turn, what the SDK assembled (or the error it raised) as
// one JSON list on standard output.
//
//   node check.mjs <base URL> chat|responses <number of turns>
import OpenAI from 'openai';

const [baseURL, protocol, count] = process.argv.slice(2);
const client = new OpenAI({ apiKey: 'sk-scripted', baseURL, maxRetries: 0 });

// Chat completions: the SDK's chunk stream, assembled the way a consumer would.
async function chatTurn(i) {
  const stream = await client.chat.completions.create({
    model: 'scripted-model',
    stream: true,
    stream_options: { include_usage: true },
    messages: [{ role: 'user', content: `turn ${i}` }],
  });
  const out = { text: '', reasoning: '', tools: [], usage: null, finish_reason: null };
  const calls = new Map();
  for await (const chunk of stream) {
    if (chunk.usage) out.usage = chunk.usage;
    const choice = chunk.choices && chunk.choices[0];
    if (!choice) continue;
    if (choice.finish_reason) out.finish_reason = choice.finish_reason;
    const delta = choice.delta || {};
    if (delta.content) out.text += delta.content;
    if (delta.reasoning_content) out.reasoning += delta.reasoning_content;
    for (const tc of delta.tool_calls || []) {
      const call = calls.get(tc.index) || { id: '', name: '', arguments: '' };
      if (tc.id) call.id = tc.id;
      if (tc.function && tc.function.name) call.name = tc.function.name;
      if (tc.function && tc.function.arguments) call.arguments += tc.function.arguments;
      calls.set(tc.index, call);
    }
  }
  out.tools = [...calls.entries()].sort((a, b) => a[0] - b[0]).map(([, c]) => c);
  return out;
}

// Responses: the SDK's own accumulator, which checks the order of the events.
async function responsesTurn(i) {
  const stream = client.responses.stream({ model: 'scripted-model', input: `turn ${i}` });
  const response = await stream.finalResponse();
  // A failed response is an answer, not an exception, to the SDK.
  if (response.status === 'failed') return { error: `failed: ${response.error && response.error.message}` };
  const out = { id: response.id, status: response.status, text: '', reasoning: '', tools: [], searches: [], usage: response.usage };
  if (response.incomplete_details) out.incomplete = response.incomplete_details.reason;
  for (const item of response.output) {
    if (item.type === 'message') {
      for (const part of item.content) if (part.type === 'output_text') out.text += part.text;
    } else if (item.type === 'reasoning') {
      for (const s of item.summary || []) out.reasoning += s.text;
    } else if (item.type === 'function_call') {
      out.tools.push({ id: item.call_id, name: item.name, arguments: item.arguments });
    } else if (item.type === 'web_search_call') {
      out.searches.push({ id: item.id, query: item.action && item.action.query });
    }
  }
  return out;
}

const results = [];
for (let i = 0; i < Number(count); i++) {
  try {
    results.push(protocol === 'chat' ? await chatTurn(i) : await responsesTurn(i));
  } catch (err) {
    results.push({ error: String(err && err.message ? err.message : err) });
  }
}
process.stdout.write(JSON.stringify(results) + '\n');
