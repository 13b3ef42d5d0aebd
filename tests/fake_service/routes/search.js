'use strict';
/*
 * Stand-ins for the web search sources. The outside APIs live under a path
 * prefix each, so a test points the tool's endpoint bases at
 * <base>/tavily, <base>/brave, <base>/ddg and <base>/wikipedia:
 *
 *   POST /api/v1/cli/search        the service search route; 401 without
 *                                  "Authorization: Bearer <token>"; answers
 *                                  {results: [{title, url, snippet}]}, max_results
 *                                  of them, made up from the query
 *   POST /tavily/search            {results: [{title, url, content}]}, max_results of
 *                                  them; 401 without api_key
 *   GET  /brave/res/v1/web/search  {web: {results: [{title, url, description}]}},
 *                                  count of them; 401 without X-Subscription-Token
 *   GET  /ddg/                     an Instant Answer: an abstract and nested
 *                                  RelatedTopics (one URL shared with Wikipedia)
 *   GET  /wikipedia/w/api.php      opensearch: [query, titles, descriptions, urls],
 *                                  limit of them
 *
 * Control (never recorded):
 *   POST /__control/search  {<source>: {status (200), body, delay_ms} | null} for
 *                           source route, tavily, brave, ddg or wikipedia: that
 *                           source answers so instead of its made-up answer (a
 *                           string body is sent as text/plain); null restores
 *                           it. Reset with /__control/reset.
 *   GET  /__control/search  {raw: [...]}: the request line targets (path and query
 *                           as sent, undecoded) of every source request, oldest first
 */

let overrides = {};
let raw = [];

function count(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? Math.min(n, 50) : fallback;
}

function made(n, fn) {
  return Array.from({ length: n }, (_, i) => fn(i + 1));
}

const defaults = {
  route(req) {
    const q = (req.json && req.json.query) || '';
    const n = count(req.json && req.json.max_results, 6);
    return { results: made(n, (i) => ({ title: `Route ${i}: ${q}`, url: `https://route.example/${i}`, snippet: `route snippet ${i}` })) };
  },
  tavily(req) {
    const q = (req.json && req.json.query) || '';
    const n = count(req.json && req.json.max_results, 5);
    return { results: made(n, (i) => ({ title: `Tavily ${i}: ${q}`, url: `https://tavily.example/${i}`, content: `tavily content ${i}` })) };
  },
  brave(req) {
    const n = count(req.query.count, 20);
    return { web: { results: made(n, (i) => ({ title: `Brave ${i}: ${req.query.q}`, url: `https://brave.example/${i}`, description: `brave description ${i}` })) } };
  },
  ddg(req) {
    return {
      Heading: `${req.query.q} (heading)`,
      AbstractURL: 'https://en.wikipedia.org/wiki/Abstract',
      AbstractText: 'The abstract text.',
      RelatedTopics: [
        { FirstURL: 'https://duckduckgo.com/Topic_One', Text: 'Topic one text' },
        { Name: 'Group', Topics: [
          { FirstURL: 'https://duckduckgo.com/Nested_A', Text: 'Nested A text' },
          { FirstURL: '', Text: 'no url, skipped' },
          { FirstURL: 'https://duckduckgo.com/Nested_B', Text: 'Nested B text' },
        ] },
        { FirstURL: 'https://duckduckgo.com/Topic_Two', Text: 'Topic two text' },
      ],
    };
  },
  wikipedia(req) {
    const n = count(req.query.limit, 10);
    const titles = made(n, (i) => `Wiki ${i}`);
    const urls = made(n, (i) => `https://en.wikipedia.org/wiki/Wiki_${i}`);
    // The abstract's URL again: merged sources keep it once.
    if (n >= 1) {
      titles[0] = 'Abstract';
      urls[0] = 'https://en.wikipedia.org/wiki/Abstract';
    }
    return [req.query.search, titles, made(n, () => ''), urls];
  },
};

function authorised(source, req) {
  if (source === 'route') return /^Bearer \S+/.test(req.headers.authorization || '');
  if (source === 'tavily') return Boolean(req.json && req.json.api_key);
  if (source === 'brave') return Boolean(req.headers['x-subscription-token']);
  return true;
}

function answer(source) {
  return async (req, res, ctx) => {
    raw.push(req.url);
    if (!authorised(source, req)) {
      ctx.sendJson(res, 401, { error: 'unauthorized' });
      return;
    }
    const o = overrides[source];
    if (o && o.delay_ms) await ctx.sleep(o.delay_ms);
    if (!o) {
      ctx.sendJson(res, 200, defaults[source](req));
      return;
    }
    const status = o.status || 200;
    if (typeof o.body === 'string') {
      res.writeHead(status, { 'Content-Type': 'text/plain' });
      res.end(o.body);
    } else {
      ctx.sendJson(res, status, o.body === undefined ? {} : o.body);
    }
  };
}

function register(ctx) {
  ctx.onReset(() => {
    overrides = {};
    raw = [];
  });
  ctx.route('POST', '/api/v1/cli/search', answer('route'));
  ctx.route('POST', '/tavily/search', answer('tavily'));
  ctx.route('GET', '/brave/res/v1/web/search', answer('brave'));
  ctx.route('GET', '/ddg/', answer('ddg'));
  ctx.route('GET', '/wikipedia/w/api.php', answer('wikipedia'));
  ctx.route('GET', '/__control/search', (req, res) => {
    ctx.sendJson(res, 200, { raw });
  });
  ctx.route('POST', '/__control/search', (req, res) => {
    if (!req.json || typeof req.json !== 'object' || Array.isArray(req.json)) {
      ctx.sendJson(res, 400, { error: { message: 'body must be a JSON object of sources' } });
      return;
    }
    for (const [k, v] of Object.entries(req.json)) {
      if (!(k in defaults)) {
        ctx.sendJson(res, 400, { error: { message: `unknown source ${k}` } });
        return;
      }
      if (v === null) delete overrides[k];
      else overrides[k] = v;
    }
    ctx.sendJson(res, 200, { overridden: Object.keys(overrides) });
  });
}

module.exports = { register };
