// Prints the tokens of each HTML file named on the command line as parse5's
// tokenizer sees them, one JSON line per file, switching to raw text after
// script, style and the like as parse5's streaming SAX parser does (outside
// foreign content). Adjacent character tokens are merged into one text.
'use strict';
const fs = require('fs');
const { Tokenizer, TokenizerMode } = require('parse5');

const modes = {
  title: TokenizerMode.RCDATA, textarea: TokenizerMode.RCDATA,
  script: TokenizerMode.SCRIPT_DATA, plaintext: TokenizerMode.PLAINTEXT,
  style: TokenizerMode.RAWTEXT, iframe: TokenizerMode.RAWTEXT, xmp: TokenizerMode.RAWTEXT,
  noembed: TokenizerMode.RAWTEXT, noframes: TokenizerMode.RAWTEXT, noscript: TokenizerMode.RAWTEXT,
};

for (const file of process.argv.slice(2)) {
  const tokens = [];
  let text = null;
  const flush = () => { if (text !== null) { tokens.push(['text', text]); text = null; } };
  const chars = (t) => { text = (text === null ? '' : text) + t.chars; };
  const handler = {
    onCharacter: chars, onNullCharacter: chars, onWhitespaceCharacter: chars,
    onStartTag(t) {
      flush();
      tokens.push([t.selfClosing ? 'selfclosing' : 'start', t.tagName, t.attrs.map((a) => [a.name, a.value])]);
      if (Object.prototype.hasOwnProperty.call(modes, t.tagName)) tokenizer.state = modes[t.tagName];
    },
    onEndTag(t) { flush(); tokens.push(['end', t.tagName]); },
    onComment(t) { flush(); tokens.push(['comment', t.data]); },
    onDoctype(t) { flush(); tokens.push(['doctype', t.name === null ? '' : t.name]); },
    onEof() { flush(); },
    onParseError() {},
  };
  const tokenizer = new Tokenizer({ sourceCodeLocationInfo: false }, handler);
  tokenizer.write(fs.readFileSync(file, 'utf8'), true);
  process.stdout.write(JSON.stringify({ file, tokens }) + '\n');
}
