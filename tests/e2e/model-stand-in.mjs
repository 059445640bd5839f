// A stand-in for the model service that Claude Code talks to, for the
// end-to-end stage. Node.js standard library only; it listens on 127.0.0.1
// alone, on a port the system picks, which it prints as its first line
// ("port <n>"). It ends by itself after --lifetime seconds or --max-requests
// requests, whichever comes first.
//
//   node model-stand-in.mjs --script FILE --log FILE [--lifetime S] [--max-requests N]
//
// The script, read afresh for every request so that a test may change it
// between runs, is one JSON object:
//   {"rules": [RULE, ...], "default": ANSWER}
// The new turn of a request is every message after the last answer of the
// model (Claude Code sends hook context as messages of its own after the
// prompt). The first rule whose conditions all hold answers:
//   "match":       text the new turn must hold
//   "match_any":   text the whole request (system text and every message) must hold
//   "tool_result": true when the new turn must carry a tool's result, false
//                  when it must not
//   "once":        true when the rule answers one request only: Claude Code
//                  may send a prompt that came while it was busy in two
//                  requests, the turn it joined and a turn of its own
//   "answer":      ANSWER
// An ANSWER is {"text": "..."} or {"tool_use": {"name": "...", "input": {...}}}.
// Texts of an answer (and string values of a tool's input) may hold
//   {{tool_result}}   the text of the tool results in the new turn
//   {{re:PATTERN}}    the first group of PATTERN matched in the new turn
// Every request is logged as one JSON line: its number, path, model, system
// text, the text of its new turn, its messages, the names of its tools and
// the answer given.

import http from 'node:http';
import fs from 'node:fs';

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const scriptPath = option('script');
const logPath = option('log');
const lifetimeSecs = Number(option('lifetime', '300'));
const maxRequests = Number(option('max-requests', '500'));
if (!scriptPath || !logPath) {
  process.stderr.write('usage: model-stand-in.mjs --script FILE --log FILE [--lifetime S] [--max-requests N]\n');
  process.exit(2);
}

let served = 0;
let toolIds = 0;
// The rules marked "once" that have answered, by their text.
const spent = new Set();

function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((block) => {
      if (block.type === 'text') return block.text;
      if (block.type === 'tool_result') return textOf(block.content);
      if (block.type === 'tool_use') return JSON.stringify(block.input);
      return '';
    })
    .join('\n');
}

function toolResultText(turn) {
  const results = turn.flatMap((message) =>
    Array.isArray(message.content) ? message.content.filter((block) => block.type === 'tool_result') : []);
  return results.length ? results.map((block) => textOf(block.content)).join('\n') : null;
}

function newTurn(messages) {
  let start = messages.length;
  while (start > 0 && messages[start - 1].role !== 'assistant') start -= 1;
  return messages.slice(start);
}

function readScript() {
  try {
    return JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
  } catch {
    return { rules: [] };
  }
}

function fill(template, last, toolResult) {
  return template
    .replaceAll('{{tool_result}}', toolResult ?? '')
    .replace(/\{\{re:(.+?)\}\}/g, (_, pattern) => {
      const found = new RegExp(pattern).exec(last);
      return found ? found[1] ?? found[0] : '';
    });
}

function fillDeep(value, last, toolResult) {
  if (typeof value === 'string') return fill(value, last, toolResult);
  if (Array.isArray(value)) return value.map((v) => fillDeep(v, last, toolResult));
  if (value && typeof value === 'object')
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fillDeep(v, last, toolResult)]));
  return value;
}

function choose(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const turn = newTurn(messages);
  const last = turn.map((message) => textOf(message.content)).join('\n');
  const toolResult = toolResultText(turn);
  const system = textOf(body.system);
  const whole = [system, ...messages.map((m) => textOf(m.content))].join('\n');
  const script = readScript();
  for (const rule of script.rules ?? []) {
    if (rule.match !== undefined && !last.includes(rule.match)) continue;
    if (rule.match_any !== undefined && !whole.includes(rule.match_any)) continue;
    if (rule.tool_result !== undefined && rule.tool_result !== (toolResult !== null)) continue;
    if (rule.once) {
      const key = JSON.stringify(rule);
      if (spent.has(key)) continue;
      spent.add(key);
    }
    return { answer: fillDeep(rule.answer, last, toolResult), system, turn: last };
  }
  return { answer: fillDeep(script.default ?? { text: 'ok' }, last, toolResult), system, turn: last };
}

function contentOf(answer) {
  if (answer.tool_use) {
    toolIds += 1;
    return {
      block: { type: 'tool_use', id: `toolu_standin_${toolIds}`, name: answer.tool_use.name, input: answer.tool_use.input ?? {} },
      stop: 'tool_use',
    };
  }
  return { block: { type: 'text', text: answer.text ?? '' }, stop: 'end_turn' };
}

function stream(res, model, block, stop) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  const id = `msg_standin_${served}`;
  const usage = { input_tokens: 10, output_tokens: 0, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  send('message_start', {
    message: { id, type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage },
  });
  if (block.type === 'text') {
    send('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
    send('content_block_delta', { index: 0, delta: { type: 'text_delta', text: block.text } });
  } else {
    send('content_block_start', { index: 0, content_block: { type: 'tool_use', id: block.id, name: block.name, input: {} } });
    send('content_block_delta', { index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } });
  }
  send('content_block_stop', { index: 0 });
  send('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 5 } });
  send('message_stop', {});
  res.end();
}

function answerMessages(req, res, raw) {
  let body;
  try {
    body = JSON.parse(raw);
  } catch {
    res.writeHead(400, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ type: 'error', error: { type: 'invalid_request_error', message: 'bad JSON' } }));
    return null;
  }
  const { answer, system, turn } = choose(body);
  const { block, stop } = contentOf(answer);
  const model = body.model ?? 'stand-in';
  if (body.stream) {
    stream(res, model, block, stop);
  } else {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({
      id: `msg_standin_${served}`, type: 'message', role: 'assistant', model, content: [block],
      stop_reason: stop, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 5 },
    }));
  }
  return {
    model,
    system,
    turn,
    messages: body.messages ?? [],
    tools: (body.tools ?? []).map((tool) => tool.name),
    answer: block,
  };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    served += 1;
    const raw = Buffer.concat(chunks).toString('utf8');
    const path = (req.url ?? '').split('?')[0];
    let entry = { n: served, method: req.method, path, at: Date.now() };
    if (req.method === 'POST' && path === '/v1/messages') {
      const logged = answerMessages(req, res, raw);
      if (logged) entry = { ...entry, ...logged };
    } else if (path.endsWith('/count_tokens')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ input_tokens: 10 }));
    } else {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{}');
    }
    fs.appendFileSync(logPath, `${JSON.stringify(entry)}\n`);
    if (served >= maxRequests) shutDown(`served ${served} requests`);
  });
});

function shutDown(why) {
  process.stderr.write(`model stand-in: ${why}, ending\n`);
  server.close();
  setTimeout(() => process.exit(0), 200).unref();
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
setTimeout(() => shutDown(`${lifetimeSecs}s passed`), lifetimeSecs * 1000).unref();
process.on('SIGTERM', () => shutDown('asked to stop'));
