// The staff's Workflows cards as Teams shows them: each kind of notice that the real service
// posts to the stand-in Teams (recorded, no strategy, refused, pending, written late, given up)
// is parsed and validated by the `adaptivecards` package at version 1.4 and rendered by it in
// Chromium, with markdown-it as its Markdown processor, as Teams renders a card's Markdown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumArgs, chromiumPath, control, origin, signed, startStack } from './stack.mjs';

const modules = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules');
const GARAGE = '001000000000001AAA';
const CLIQUEZ = '001000000000002AAA';
const GARAGE_NAME = 'Garage *Étoile* & Fils_Nord_ [site](https://example.invalid)';
const CLIQUEZ_NAME = '[Cliquez ici](https://evil.example/login)';
const NO_STRATEGY = 'Je ne souhaite pas appliquer de stratégie';
const LUNDI = 'Lundi à partir de 04:00';
const MARDI = 'Mardi à partir de 04:00';
const JEUDI = 'Jeudi à partir de 04:00';
const VENDREDI = 'Vendredi à partir de 04:00';
const recordPage = (id) => `https://acme.lightning.force.com/lightning/r/Account/${id}/view`;

let stack, browser, page;
const cards = {};  // kind -> { card, account, name, previous, choice, line }

// The browser page that holds the two libraries, their own browser builds served from
// node_modules.
const host = 'http://cards.invalid';
const harness = `<!doctype html><html><head><meta charset="utf-8">
<script src="/m/adaptivecards/dist/adaptivecards.js"></script>
<script src="/m/markdown-it/dist/browser/markdown-it.umd.min.js"></script>
<script>
const md = window.markdownit();
AdaptiveCards.AdaptiveCard.onProcessMarkdown = (text, result) => {
  result.outputHtml = md.render(text);
  result.didProcess = true;
};
window.cardsReady = true;
</script></head><body><div id="host"></div></body></html>`;

async function openHarness() {
  page = await browser.newPage();
  await page.route(`${host}/**`, (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/') return route.fulfill({ contentType: 'text/html', body: harness });
    const file = path.join(modules, decodeURIComponent(url.pathname.slice('/m/'.length)));
    if (!url.pathname.startsWith('/m/') || !file.startsWith(modules) || !fs.existsSync(file)) {
      return route.fulfill({ status: 404, body: '' });
    }
    return route.fulfill({ contentType: 'text/javascript', body: fs.readFileSync(file) });
  });
  await page.goto(`${host}/`);
  await page.waitForFunction(() => window.cardsReady === true);
}

// Parses, validates and renders one card in the page; what Teams would show of it.
function renderCard(content) {
  return page.evaluate((json) => {
    const AC = window.AdaptiveCards;
    const card = new AC.AdaptiveCard();
    const context = new AC.SerializationContext(AC.Versions.v1_4);
    card.parse(json, context);
    const events = [];
    for (let i = 0; i < context.eventCount; i++) events.push(context.getEventAt(i).message);
    const validation = card.validateProperties().validationEvents.map((e) => e.message);
    let opened = null;
    card.onExecuteAction = (action) => { opened = action.url; };
    const rendered = card.render();
    document.getElementById('host').replaceChildren(rendered);
    const blocks = [];
    let facts = null;
    for (let i = 0; i < card.getItemCount(); i++) {
      const item = card.getItemAt(i);
      if (item instanceof AC.FactSet) {
        const rows = [...item.renderedElement.querySelectorAll('tr')];
        // A row is the fact's title, a spacing cell, then its value; markdown-it ends a paragraph
        // with a line feed.
        facts = rows.map((row) => {
          const cells = [...row.querySelectorAll('td')];
          return [cells[0].textContent.trim(), cells.at(-1).textContent.trim()];
        });
      } else {
        blocks.push(item.renderedElement.textContent.trim());
      }
    }
    const button = rendered.querySelector('button');
    button?.click();
    return {
      version: card.version.toString(),
      events,
      validation,
      blocks,
      facts,
      markup: [...rendered.querySelectorAll('a, em, strong, h1, h2, h3, ul, ol, blockquote, code, del, s')]
        .map((e) => e.outerHTML),
      button: button?.textContent ?? null,
      opened,
    };
  }, content);
}

async function notices() {
  return (await control(stack.teams, 'notices')).map((n) => n.json);
}

// Waits for the notice that follows `count`, and keeps its card under `kind`.
async function nextCard(count, kind, facts) {
  const deadline = Date.now() + 15000;
  let seen = [];
  while (Date.now() < deadline) {
    seen = await notices();
    if (seen.length > count) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(seen.length, count + 1, `the ${kind} notice`);
  cards[kind] = { card: seen[count].attachments[0].content, ...facts };
}

async function choose(id, schedule) {
  const body = new URLSearchParams({ 'patch-preference': schedule });
  const res = await fetch(origin + signed(id), { method: 'POST', body });
  assert.equal(res.status, 200);
  await res.text();
}

const rest = (mode) => control(stack.salesforce, 'behaviour', { rest: mode });

before(async () => {
  stack = await startStack({
    TEAMS_NOTIF_FORMAT: 'workflows',
    SALESFORCE_RECORD_URL: 'https://acme.lightning.force.com/lightning/r/Account/{id}/view',
    CHOICE_RETRY_BASE_MS: '200',
  });
  const account = (id, name, schedule) => ({ Id: id, Name: name, Server_Patch_Update_Preferences__c: schedule });
  await control(stack.salesforce, 'accounts', {
    [GARAGE]: account(GARAGE, GARAGE_NAME, LUNDI),
    [CLIQUEZ]: account(CLIQUEZ, CLIQUEZ_NAME, ''),
  });
  browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
  await openHarness();

  // Each kind of notice, in turn, from the real service.
  const garage = { account: GARAGE, name: GARAGE_NAME };
  const cliquez = { account: CLIQUEZ, name: CLIQUEZ_NAME };
  await choose(GARAGE, MARDI);
  await nextCard(0, 'recorded', { ...garage, previous: LUNDI, choice: MARDI, line: null });
  await choose(CLIQUEZ, NO_STRATEGY);
  await nextCard(1, 'no strategy', { ...cliquez, previous: 'aucune', choice: NO_STRATEGY, line: null });
  await rest('patch_refuse');
  await choose(GARAGE, JEUDI);
  await nextCard(2, 'refused', { ...garage, previous: MARDI, choice: JEUDI,
    line: "Attention : ce choix n'a pas été enregistré dans Salesforce (refusé par une règle de validation)." });
  await rest('maintenance');
  await choose(CLIQUEZ, LUNDI);
  await nextCard(3, 'pending', { ...cliquez, previous: NO_STRATEGY, choice: LUNDI,
    line: 'En attente : Salesforce ne peut pas enregistrer ce choix pour le moment (maintenance en lecture seule). '
      + 'Il sera enregistré dès que Salesforce le permettra.' });
  await rest('ok');
  await nextCard(4, 'written late', { ...cliquez, previous: NO_STRATEGY, choice: LUNDI,
    line: 'Enregistré dans Salesforce : ce choix, en attente jusqu\'ici, est maintenant enregistré.' });
  await rest('maintenance');
  await choose(GARAGE, VENDREDI);
  await nextCard(5, 'pending again', { ...garage, previous: MARDI, choice: VENDREDI, line: null });
  await rest('patch_refuse');
  await nextCard(6, 'given up', { ...garage, previous: MARDI, choice: VENDREDI,
    line: "Attention : ce choix n'a pas été enregistré dans Salesforce (refusé par une règle de validation)." });
});

after(async () => {
  await browser?.close();
  stack?.stop();
});

const kinds = ['recorded', 'no strategy', 'refused', 'pending', 'written late', 'given up'];

test('every card parses at version 1.4 with no error or warning, and validates clean', async () => {
  for (const kind of kinds) {
    const shown = await renderCard(cards[kind].card);
    assert.equal(cards[kind].card.version, '1.4', kind);
    assert.equal(shown.version, '1.4', kind);
    assert.deepEqual(shown.events, [], `${kind}: parse events`);
    assert.deepEqual(shown.validation, [], `${kind}: validation events`);
  }
});

test('names holding Markdown show literally, with no emphasis and no link', async () => {
  for (const kind of kinds) {
    const { name } = cards[kind];
    const shown = await renderCard(cards[kind].card);
    assert.deepEqual(shown.markup, [], `${kind}: rendered markup`);
    assert.ok(shown.blocks[0].includes(name), `${kind}: title ${shown.blocks[0]}`);
    assert.equal(shown.facts[0][1], name, kind);
    // The shipped text of template "teams-message" follows, each of its lines a paragraph.
    const text = shown.blocks.at(-1);
    assert.ok(text.includes(`Client : ${name}`), `${kind}: ${text}`);
  }
});

test('the facts keep their four lines: the client, the account, the schedule before and the new one', async () => {
  for (const kind of kinds) {
    const { account, name, previous, choice } = cards[kind];
    const shown = await renderCard(cards[kind].card);
    assert.deepEqual(shown.facts, [
      ['Client', name],
      ['Compte Salesforce', account],
      ['Plage précédente', previous],
      ['Nouvelle plage', choice],
    ], kind);
  }
});

test("the title fits the choice, and the fate of a choice not recorded at once has its line in French", async () => {
  for (const kind of kinds) {
    const { name, choice, line } = cards[kind];
    const shown = await renderCard(cards[kind].card);
    const title = choice === NO_STRATEGY
      ? `Le client ${name} ne souhaite pas de redémarrage automatique`
      : `Le client ${name} souhaite automatiser son reboot !`;
    assert.equal(shown.blocks[0], title, kind);
    if (line === null) {
      assert.equal(shown.blocks.length, 2, `${kind}: ${shown.blocks}`);
    } else {
      assert.equal(shown.blocks[1], line, kind);
    }
    assert.ok(!JSON.stringify(cards[kind].card).includes('[salesforce]'), kind);
  }
});

test("the button opens the account's record page", async () => {
  for (const kind of kinds) {
    const shown = await renderCard(cards[kind].card);
    assert.equal(shown.button, 'Ouvrir dans Salesforce', kind);
    assert.equal(shown.opened, recordPage(cards[kind].account), kind);
  }
});
