-- Player ids that came back (a visitor's launch that never joined, a
-- character without a password that expired): taken again before new ones.
CREATE TABLE free_player_ids (id INTEGER PRIMARY KEY CHECK (id BETWEEN 1 AND 999999));
-- The ids of visitor launches not joined yet: what a stop leaves here comes
-- back at the next start.
CREATE TABLE player_id_reservations (id INTEGER PRIMARY KEY);
