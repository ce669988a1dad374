// Streams turns from the scripted provider server through the official SDK
// and prints, per turn, what the SDK assembled (or the error it raised) as
// one JSON list on standard output.
//
//   node check.mjs <base URL> <number of turns>
import Anthropic from '@anthropic-ai/sdk';

const [baseURL, count] = process.argv.slice(2);
const client = new Anthropic({ apiKey: 'sk-scripted', baseURL, maxRetries: 0 });

const results = [];
for (let i = 0; i < Number(count); i++) {
  try {
    const stream = client.messages.stream({
      model: 'scripted-model',
      max_tokens: 1024,
      messages: [{ role: 'user', content: `turn ${i}` }],
    });
    const message = await stream.finalMessage();
    const out = { text: '', thinking: '', signature: '', tools: [], searches: [], usage: message.usage, stop_reason: message.stop_reason };
    for (const block of message.content) {
      if (block.type === 'text') out.text += block.text;
      else if (block.type === 'thinking') {
        out.thinking += block.thinking;
        out.signature = block.signature;
      } else if (block.type === 'tool_use') out.tools.push({ id: block.id, name: block.name, input: block.input });
      else if (block.type === 'server_tool_use') out.searches.push({ id: block.id, name: block.name, input: block.input });
    }
    results.push(out);
  } catch (err) {
    results.push({ error: String(err && err.message ? err.message : err) });
  }
}
process.stdout.write(JSON.stringify(results) + '\n');
